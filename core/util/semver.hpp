#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::util {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (SemVer 2.0.0, no
// leading "v", no surrounding white space).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // dot-separated identifiers after "+", empty when none

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Error: one sentence naming the part that is wrong, e.g.
// "unexpected character 'v' while parsing major version number".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// SemVer 2.0.0 precedence (numbers, then pre-release: a release ranks above
// its pre-releases), then build metadata as the last tie-break so that two
// versions differing only there are never equal: no build ranks below any
// build, identifiers compare as pre-release identifiers do, and numerically
// equal numbers with more leading zeros rank above.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace dravik::core::util

#include "core/text/case.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace dravik::core::text {
namespace {

// "" is ICU's root locale; a null pointer would pick up the process locale instead.
constexpr const char* kRootLocale = "";

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One lowering pass into `out`; returns the length ICU needs (larger than out.size() on overflow).
std::int32_t lower_into(const UCaseMap* map, std::string_view utf8, std::string& out, UErrorCode& status) {
  return ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), utf8.data(),
                              static_cast<std::int32_t>(utf8.size()), &status);
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower(std::string_view utf8) {
  // ICU counts in 32-bit lengths; anything longer, or an ICU failure, falls back to ASCII rules.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3)) return ascii_lower(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open(kRootLocale, U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return ascii_lower(utf8);

  // Lowering rarely changes the length, so the first try usually fits.
  std::string out(utf8.size(), '\0');
  std::int32_t needed = lower_into(map.get(), utf8, out, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = lower_into(map.get(), utf8, out, status);
  }
  if (U_FAILURE(status)) return ascii_lower(utf8);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace dravik::core::text

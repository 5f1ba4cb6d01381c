#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravik::core::api::versions {

// The versions offered for one loader and game version, and the one to
// preselect.
struct LoaderVersionList {
  std::string loader;  // canonical name
  std::string mc_version;
  std::vector<std::string> versions;
  std::optional<std::string> recommended;
};

// A Fabric or Quilt meta list: each element's loader.version string in
// order (malformed elements skipped); the first is recommended.
void read_meta_loader_versions(const nlohmann::json& list, LoaderVersionList& out);

// From the Forge promotions document: "<mc>-recommended", then
// "<mc>-latest" when it differs; the recommended one preselected, else the
// latest. A document without promotions for the version gives nothing.
void read_forge_promotions(const nlohmann::json& document, std::string_view mc_version, LoaderVersionList& out);

// Every "<version>x</version>" line of a Maven metadata text, trimmed, in
// order (a line scan: tags split over lines are not recognised).
std::vector<std::string> read_maven_versions(std::string_view text);

// "1.21.1" -> "21.1.", "1.21" -> "21.0.", "26.1" -> "26.1.": the start of
// every NeoForge version built for that game version.
std::string neoforge_version_prefix(std::string_view mc_version);

// The NeoForge versions for the game version, newest first; the newest
// without "beta" or "alpha" preselected (else the newest).
void select_neoforge_versions(const std::vector<std::string>& all, std::string_view mc_version,
                              LoaderVersionList& out);

}  // namespace dravik::core::api::versions

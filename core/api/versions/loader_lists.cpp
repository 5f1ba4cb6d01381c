/*
 * Turns loader metadata that has already been fetched into lists of versions with one of them
 * preselected. JSON sources are read member by member, and a missing or wrongly typed member is
 * passed over without an error. Maven text takes two steps: its lines become a plain list, which
 * is then narrowed to one game version by prefix and sorted. The readers append to the list they
 * are given, so it should arrive empty.
 */
#include "core/api/versions/loader_lists.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/api/versions/compare_versions.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::api::versions {
namespace {

constexpr std::string_view kOpenTag = "<version>";
constexpr std::string_view kCloseTag = "</version>";

// The pointer refers into the given value and lasts only as long as it does; null means not an
// object or no such key.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const nlohmann::json& value, const std::string& key) {
  const auto* found = member(value, key.c_str());
  // The type is tested first because get throws on a value that is not a string.
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

void read_meta_loader_versions(const nlohmann::json& list, LoaderVersionList& out) {
  if (!list.is_array()) return;
  for (const auto& element : list) {
    const auto* loader = member(element, "loader");
    if (!loader) continue;
    if (auto version = string_member(*loader, "version")) out.versions.push_back(std::move(*version));
  }
  if (!out.versions.empty()) out.recommended = out.versions.front();
}

void read_forge_promotions(const nlohmann::json& document, std::string_view mc_version, LoaderVersionList& out) {
  const auto* promos = member(document, "promos");
  if (!promos || !promos->is_object()) return;
  const auto recommended = string_member(*promos, std::string(mc_version) + "-recommended");
  const auto latest = string_member(*promos, std::string(mc_version) + "-latest");
  if (recommended) out.versions.push_back(*recommended);
  if (latest && std::find(out.versions.begin(), out.versions.end(), *latest) == out.versions.end()) {
    out.versions.push_back(*latest);
  }
  if (recommended) {
    out.recommended = recommended;
  } else if (!out.versions.empty()) {
    // With no recommended entry and a list that arrived empty, the front is the latest one.
    out.recommended = out.versions.front();
  }
}

std::vector<std::string> read_maven_versions(std::string_view text) {
  std::vector<std::string> versions;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = core::text::trim(text.substr(0, end));
    // Requires room for both tags, so the subtraction below cannot wrap.
    if (line.size() >= kOpenTag.size() + kCloseTag.size() && line.starts_with(kOpenTag) && line.ends_with(kCloseTag)) {
      auto inner = core::text::trim(
          std::string_view(line).substr(kOpenTag.size(), line.size() - kOpenTag.size() - kCloseTag.size()));
      if (!inner.empty()) versions.push_back(std::move(inner));
    }
    // Without this break, npos + 1 would wrap to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return versions;
}

std::string neoforge_version_prefix(std::string_view mc_version) {
  std::string version = core::text::trim(mc_version);
  if (!version.starts_with("1.")) return version + ".";
  version.erase(0, 2);
  // A two-part game version (1.21) has NeoForge builds 21.0.x.
  if (version.find('.') == std::string::npos) version += ".0";
  // The closing dot keeps 21.1. from also matching 21.10.5.
  return version + ".";
}

void select_neoforge_versions(const std::vector<std::string>& all, std::string_view mc_version,
                              LoaderVersionList& out) {
  const auto prefix = neoforge_version_prefix(mc_version);
  for (const auto& version : all) {
    if (version.starts_with(prefix)) out.versions.push_back(version);
  }
  std::stable_sort(out.versions.begin(), out.versions.end(),
                   [](const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; });
  // The list is already sorted newest first, so the first match is the newest; 21.1.9-beta sorts
  // above 21.1.9 but is passed over here.
  const auto stable = std::find_if(out.versions.begin(), out.versions.end(), [](const std::string& v) {
    return v.find("beta") == std::string::npos && v.find("alpha") == std::string::npos;
  });
  if (stable != out.versions.end()) {
    out.recommended = *stable;
  } else if (!out.versions.empty()) {
    out.recommended = out.versions.front();
  }
}

}  // namespace dravik::core::api::versions

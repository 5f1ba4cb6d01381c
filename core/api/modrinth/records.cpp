/*
 * Decodes the text of Modrinth answers into records. Each public reader gives the body to
 * json::read_text together with a node reader for the root, and that reader calls others for
 * nested arrays. Errors travel back the same way, so one bad element costs the whole answer, not
 * just itself. No state is kept between calls.
 */
#include "core/api/modrinth/records.hpp"

#include "core/json/object_reader.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/value_reader.hpp"

namespace dravik::core::api::modrinth {
namespace {

using json::Node;
using json::ObjectReader;

constexpr std::string_view kSha1 = "sha1";

// A hit needs only its project_id. The side fields are optional, so "not stated" stays distinct
// from an empty string, while an absent title simply stays empty.
json::Result<SearchHit> read_hit(const Node& node) {
  SearchHit hit;
  ObjectReader reader("SearchHit", node);
  reader.required("project_id", hit.project_id)
      .defaulted("title", hit.title)
      .defaulted("description", hit.description)
      .optional("client_side", hit.client_side)
      .optional("server_side", hit.server_side)
      .defaulted("author", hit.author)
      .defaulted("downloads", hit.downloads)
      .defaulted("icon_url", hit.icon_url)
      .defaulted("slug", hit.slug)
      .defaulted("versions", hit.versions);
  return reader.finish(hit);
}

// Keeps only the "hits" array and returns it in the order received. The key is required, so an
// answer without it is an error, whereas an empty array is a valid search with no results.
json::Result<std::vector<SearchHit>> read_search(const Node& node) {
  std::vector<SearchHit> hits;
  ObjectReader reader("SearchResponse", node);
  reader.required("hits", hits, read_hit);
  return reader.finish(hits);
}

json::Result<Project> read_project(const Node& node) {
  Project project;
  ObjectReader reader("ModrinthProject", node);
  reader.required("id", project.id)
      .defaulted("slug", project.slug)
      .defaulted("title", project.title)
      .defaulted("description", project.description)
      .optional("client_side", project.client_side)
      .optional("server_side", project.server_side)
      .defaulted("author", project.author)
      .defaulted("downloads", project.downloads)
      .defaulted("icon_url", project.icon_url);
  return reader.finish(project);
}

// No key is required: an empty object gives a file with empty strings, size 0 and primary false.
// Code that uses a file must therefore check the url or filename it needs.
json::Result<VersionFile> read_file(const Node& node) {
  VersionFile file;
  ObjectReader reader("ModrinthFile", node);
  reader.defaulted("hashes", file.hashes)
      .defaulted("url", file.url)
      .defaulted("filename", file.filename)
      .defaulted("primary", file.primary)
      .defaulted("size", file.size);
  return reader.finish(file);
}

// The two ids and the file name are each optional, so a dependency may carry any of them or none.
json::Result<Dependency> read_dependency(const Node& node) {
  Dependency dependency;
  ObjectReader reader("ModrinthDependency", node);
  reader.optional("version_id", dependency.version_id)
      .optional("project_id", dependency.project_id)
      .optional("file_name", dependency.file_name)
      .defaulted("dependency_type", dependency.dependency_type);
  return reader.finish(dependency);
}

// Both its own id and the project's are required, so a version can be traced back to its project.
// files and dependencies default to empty lists, so do not take a first file for granted.
json::Result<Version> read_version(const Node& node) {
  Version version;
  ObjectReader reader("ModrinthVersion", node);
  reader.required("id", version.id)
      .required("project_id", version.project_id)
      .defaulted("name", version.name)
      .defaulted("version_number", version.version_number)
      .optional("changelog", version.changelog)
      .defaulted("url", version.url)
      .defaulted("game_versions", version.game_versions)
      .defaulted("loaders", version.loaders)
      .defaulted("files", version.files, read_file)
      .defaulted("dependencies", version.dependencies, read_dependency);
  return reader.finish(version);
}

// The root of this answer is the list itself, not an object with a named key, so no ObjectReader
// is used at this level.
json::Result<std::vector<Version>> read_versions(const Node& node) {
  std::vector<Version> versions;
  if (auto status = json::read(node, versions, read_version); !status) return std::unexpected(status.error());
  return versions;
}

// The same element reader as for the list, but the target is a map, so each key of the answer's
// object stays with its version. Iteration follows the sorted keys, not the order received.
json::Result<std::map<std::string, Version>> read_version_map(const Node& node) {
  std::map<std::string, Version> versions;
  if (auto status = json::read(node, versions, read_version); !status) return std::unexpected(status.error());
  return versions;
}

}  // namespace

std::optional<std::string> find_sha1_hash(const VersionFile& file) {
  // The map's comparison takes std::string keys, hence the conversion. "SHA1" or "sha-1" would not
  // match.
  const auto found = file.hashes.find(std::string(kSha1));
  if (found == file.hashes.end()) return std::nullopt;
  // A copy, so it may outlive the file. An empty digest is returned as an empty string, not as
  // none.
  return found->second;
}

json::Result<std::vector<SearchHit>> read_search_answer(std::string_view body) {
  return json::read_text(body, read_search);
}

json::Result<Project> read_project_answer(std::string_view body) { return json::read_text(body, read_project); }

json::Result<std::vector<Version>> read_versions_answer(std::string_view body) {
  return json::read_text(body, read_versions);
}

json::Result<std::map<std::string, Version>> read_version_files_answer(std::string_view body) {
  return json::read_text(body, read_version_map);
}

}  // namespace dravik::core::api::modrinth

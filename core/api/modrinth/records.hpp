#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::api::modrinth {

struct SearchHit {
  std::string project_id{};
  std::string title{};
  std::string description{};
  std::optional<std::string> client_side{};
  std::optional<std::string> server_side{};
  std::string author{};
  std::uint64_t downloads = 0;
  std::string icon_url{};
  std::string slug{};
  std::vector<std::string> versions{};
};

struct Project {
  std::string id{};
  std::string slug{};
  std::string title{};
  std::string description{};
  std::optional<std::string> client_side{};
  std::optional<std::string> server_side{};
  std::string author{};
  std::uint64_t downloads = 0;
  std::string icon_url{};
};

struct VersionFile {
  std::map<std::string, std::string> hashes{};  // algorithm -> hexadecimal digest, as sent
  std::string url{};
  std::string filename{};
  bool primary = false;
  std::uint64_t size = 0;
};

// Decoded only; never followed here.
struct Dependency {
  std::optional<std::string> version_id{};
  std::optional<std::string> project_id{};
  std::optional<std::string> file_name{};
  std::string dependency_type{};
};

struct Version {
  std::string id{};
  std::string project_id{};
  std::string name{};
  std::string version_number{};
  std::optional<std::string> changelog{};
  std::string url{};
  std::vector<std::string> game_versions{};
  std::vector<std::string> loaders{};
  std::vector<VersionFile> files{};
  std::vector<Dependency> dependencies{};
};

// The "sha1" entry of the file's digests (exact key), if any.
std::optional<std::string> find_sha1_hash(const VersionFile& file);

// Whole answers read strictly: one JSON value and only white space after it;
// unknown keys ignored; null or the wrong type where a value is required, or
// a missing required key, fails the whole answer.
json::Result<std::vector<SearchHit>> read_search_answer(std::string_view body);
json::Result<Project> read_project_answer(std::string_view body);
json::Result<std::vector<Version>> read_versions_answer(std::string_view body);
json::Result<std::map<std::string, Version>> read_version_files_answer(std::string_view body);

}  // namespace dravik::core::api::modrinth

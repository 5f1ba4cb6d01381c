#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::api::curseforge {

struct Links {
  std::optional<std::string> website_url{};
  std::optional<std::string> wiki_url{};
  std::optional<std::string> issues_url{};
  std::optional<std::string> source_url{};
};

struct Author {
  std::optional<std::int64_t> id{};
  std::string name{};
  std::string url{};
};

struct Logo {
  std::optional<std::int64_t> id{};
  std::optional<std::int64_t> mod_id{};
  std::string title{};
  std::string description{};
  std::string thumbnail_url{};
  std::string url{};
};

// Algorithm 1 is SHA-1.
struct FileHash {
  std::string value{};
  std::int32_t algo = 0;
};

inline constexpr std::int32_t kSha1Algorithm = 1;

// One downloadable file of a project. An empty download URL means the author
// allows no direct download.
struct File {
  std::int64_t id = 0;
  std::int64_t mod_id = 0;
  std::string display_name{};
  std::string file_name{};
  std::string download_url{};
  std::uint64_t fingerprint = 0;
  std::uint64_t length = 0;
  std::vector<FileHash> hashes{};
  std::vector<std::string> game_versions{};
};

// A project.
struct Mod {
  std::int64_t id = 0;
  std::string name{};
  std::string slug{};
  std::string summary{};
  std::uint64_t download_count = 0;
  std::optional<Links> links{};
  std::optional<Logo> logo{};
  std::vector<File> latest_files{};
  std::vector<Author> authors{};
};

// Unknown keys are ignored; a missing id, or null or the wrong type where a
// value is required, fails the whole record.
json::Result<File> read_file(const json::Node& node);

// The value of the file's first listed hash that is a SHA-1, as the platform wrote it.
std::optional<std::string> listed_sha1(const File& file);

// A mod or file id as written: an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parse_id_digits(std::string_view text);

// The same once trimmed of white space, as people type ids. None for absent,
// blank or unreadable text.
std::optional<std::int64_t> parse_id_text(std::optional<std::string_view> text);
json::Result<Mod> read_mod(const json::Node& node);

}  // namespace dravik::core::api::curseforge

/*
 * Extracts the list of mods from a Modrinth modpack. The path overload opens the file and hands
 * the descriptor to the other overload, which finds the index entry, reads it under a cap, checks
 * its encoding and passes the text to parse_modrinth_index. Failures at each step become sentences
 * for the user, while a single listed file that does not qualify is left out without failing the
 * rest.
 */
#include "core/metadata/modrinth_index.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/archive/archive_error.hpp"
#include "core/json/parser.hpp"
#include "core/metadata/jar_archive.hpp"
#include "core/metadata/json_lookup.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::metadata {
namespace {

using Type = json::Node::Type;

constexpr std::string_view kInvalidArchive = "Invalid .mrpack: {}";
constexpr std::string_view kMissingIndex = "Invalid .mrpack: missing modrinth.index.json";
constexpr std::string_view kUnreadableIndex = "Failed to read modrinth.index.json: {}";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kInvalidIndex = "Invalid modrinth.index.json: {}";

// Takes a null or non-object node as well, so a file without "hashes" simply ends up with no
// digests. Lower-casing lets hex digests be compared as plain text.
std::optional<std::string> lowered_text(const json::Node* object, std::string_view key) {
  if (!object || object->type() != Type::Object) return std::nullopt;
  const std::string* value = string_member(*object, key);
  if (!value) return std::nullopt;
  return text::ascii_lower(*value);
}

// A listed file that is a mod with a download address; anything else is skipped silently.
std::optional<ModpackMod> mod_of(const json::Node& file) {
  if (file.type() != Type::Object) return std::nullopt;
  const std::string* path = string_member(file, "path");
  // The prefix is case-sensitive and is cut off below: "mods/a.jar" becomes "a.jar".
  if (!path || !path->starts_with(kModpackModsPrefix)) return std::nullopt;
  const json::Node* downloads = member(file, "downloads");
  if (!downloads || downloads->type() != Type::Array || downloads->items().empty()) return std::nullopt;
  // Only the first address counts: if it is not a string the file is skipped, even when a later
  // one is.
  const std::string* url = downloads->items().front().get<std::string>();
  if (!url) return std::nullopt;

  ModpackMod mod{.name = path->substr(kModpackModsPrefix.size()), .url = *url};
  const json::Node* hashes = member(file, "hashes");
  mod.sha1 = lowered_text(hashes, "sha1");
  mod.sha512 = lowered_text(hashes, "sha512");
  if (const json::Node* env = member(file, "env")) {
    // An "env" that is no object yields null here, which leaves the mod marked as supported.
    const std::string* server = string_member(*env, "server");
    mod.server_unsupported = server && *server == "unsupported";
  }
  return mod;
}

}  // namespace

std::expected<ModrinthIndex, std::string> parse_modrinth_index(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(fmt::format(kInvalidIndex, document.error().message));
  ModrinthIndex index;
  const json::Node* files = member(document->root(), "files");
  // An index without a "files" array is a valid one with no mods, not an error.
  if (!files || files->type() != Type::Array) return index;
  for (const json::Node& file : files->items()) {
    if (auto mod = mod_of(file)) index.mods.push_back(std::move(*mod));
  }
  return index;
}

std::expected<ModrinthIndex, std::string> read_modrinth_index(fs::OwnedFd fd, std::string_view name) {
  auto archive = JarArchive::open(std::move(fd), name);
  if (!archive) return std::unexpected(fmt::format(kInvalidArchive, archive::fmt_archive_error(archive.error())));
  const auto entry = archive->find(kModrinthIndexName);
  if (!entry) return std::unexpected(std::string(kMissingIndex));
  auto text = archive->read_prefix(*entry, kModrinthIndexCap);
  if (!text) return std::unexpected(fmt::format(kUnreadableIndex, text.error()));
  // Checked before parsing, so bad bytes are reported as a failed read rather than as invalid
  // JSON.
  if (!text::is_valid_utf8(*text)) return std::unexpected(fmt::format(kUnreadableIndex, kNotUtf8));
  return parse_modrinth_index(*text);
}

std::expected<ModrinthIndex, std::string> read_modrinth_index(const std::filesystem::path& archive) {
  fs::OwnedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(fmt::format(kInvalidArchive, std::error_code(errno, std::system_category()).message()));
  }
  // Only the last path component is passed on as the archive's name, without its directories.
  return read_modrinth_index(std::move(fd), archive.filename().string());
}

}  // namespace dravik::core::metadata

/*
 * Turns parsed CurseForge JSON into records and ids typed as text into numbers. Each reader fills
 * a fresh record by naming its keys to an ObjectReader, and finish gives either that record or the
 * error. Readers nest: read_mod hands each latest file to read_file, which hands each hash to
 * read_hash, so a bad hash can fail the whole project. The remaining functions work on finished
 * records or plain text and touch no JSON.
 */
#include "core/api/curseforge/records.hpp"

#include "core/json/messages.hpp"
#include "core/json/object_reader.hpp"
#include "core/json/value_reader.hpp"
#include "core/text/whitespace.hpp"

#include <charconv>

namespace dravik::core::api::curseforge {
namespace {

using json::Node;
using json::ObjectReader;
using json::Presence;

constexpr std::string_view kLengthKey = "length";
constexpr std::string_view kLengthAlias = "fileLength";

json::Result<Links> read_links(const Node& node) {
  Links links;
  ObjectReader reader("CurseForgeLinks", node);
  reader.optional("websiteUrl", links.website_url)
      .optional("wikiUrl", links.wiki_url)
      .optional("issuesUrl", links.issues_url)
      .optional("sourceUrl", links.source_url);
  return reader.finish(links);
}

json::Result<Author> read_author(const Node& node) {
  Author author;
  ObjectReader reader("CurseForgeAuthor", node);
  reader.optional("id", author.id).defaulted("name", author.name).defaulted("url", author.url);
  return reader.finish(author);
}

json::Result<Logo> read_logo(const Node& node) {
  Logo logo;
  ObjectReader reader("CurseForgeLogo", node);
  reader.optional("id", logo.id)
      .optional("modId", logo.mod_id)
      .defaulted("title", logo.title)
      .defaulted("description", logo.description)
      .defaulted("thumbnailUrl", logo.thumbnail_url)
      .defaulted("url", logo.url);
  return reader.finish(logo);
}

// Both keys are required, so a hash without its algorithm fails the file that lists it. That way
// listed_sha1 never meets an entry whose algo is merely the default 0.
json::Result<FileHash> read_hash(const Node& node) {
  FileHash hash;
  ObjectReader reader("CurseForgeFileHash", node);
  reader.required("value", hash.value).required("algo", hash.algo);
  return reader.finish(hash);
}

}  // namespace

json::Result<File> read_file(const Node& node) {
  File file;
  // Shared by the two length keys through the lambda's reference capture; it belongs to this one
  // record and starts afresh for the next.
  bool length_seen = false;
  // "length" and "fileLength" are one field under two names: both at once is a duplicate.
  const auto read_length = [&](const Node& value) -> json::Status {
    // The error names "length" whichever key came second. {"length": 5, "fileLength": 5} fails
    // although the values agree.
    if (length_seen) return std::unexpected(json::duplicate_field(kLengthKey));
    length_seen = true;
    return json::read(value, file.length);
  };
  ObjectReader reader("CurseForgeFile", node);
  reader.required("id", file.id)
      .defaulted("modId", file.mod_id)
      .defaulted("displayName", file.display_name)
      .defaulted("fileName", file.file_name)
      .custom(
          "downloadUrl",
          [&](const Node& value) -> json::Status {
            // Null is accepted here and leaves the URL empty, so a file without a direct download
            // does not fail the record.
            if (value.is_null()) return {};
            return json::read(value, file.download_url);
          },
          Presence::Defaulted)
      .defaulted("fileFingerprint", file.fingerprint)
      .custom(kLengthKey, read_length, Presence::Defaulted)
      .custom(kLengthAlias, read_length, Presence::Defaulted)
      .defaulted("hashes", file.hashes, read_hash)
      .defaulted("gameVersions", file.game_versions);
  return reader.finish(file);
}

// Only the id is required. links and logo stay empty optionals when absent, so a caller must test
// them before use.
json::Result<Mod> read_mod(const Node& node) {
  Mod mod;
  ObjectReader reader("CurseForgeMod", node);
  reader.required("id", mod.id)
      .defaulted("name", mod.name)
      .defaulted("slug", mod.slug)
      .defaulted("summary", mod.summary)
      .defaulted("downloadCount", mod.download_count)
      .optional("links", mod.links, read_links)
      .optional("logo", mod.logo, read_logo)
      .defaulted("latestFiles", mod.latest_files, read_file)
      .defaulted("authors", mod.authors, read_author);
  return reader.finish(mod);
}

// Stops at the first match in the order the platform listed the hashes; the digest is copied, so
// it may outlive the file.
std::optional<std::string> listed_sha1(const File& file) {
  for (const auto& hash : file.hashes) {
    if (hash.algo == kSha1Algorithm) return hash.value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_id_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // " 42 " gives 42 here, while parse_id_digits alone refuses it, since from_chars skips no white
  // space.
  return parse_id_digits(text::trim(*text));
}

std::optional<std::int64_t> parse_id_digits(std::string_view digits) {
  // from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+7" gives 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Refuses "" and a lone "+", as well as a second sign as in "++7".
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed. "12a" parses as 12 without an error but stops before the end, and
  // 9223372036854775808 is read to the end but is one too large for 64 signed bits.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace dravik::core::api::curseforge

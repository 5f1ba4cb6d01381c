/*
 * Rewrites the level-seed setting of a server.properties file as one locked read, edit and write.
 * Both public functions go through edit_seed and differ in two arguments: the edit applied to the
 * bytes, and whether a missing file is created. The edits are pure text functions, so all checks,
 * locking and file access sit in edit_seed.
 */
#include "server/web/controllers/world/level_seed_file.hpp"

#include <fmt/format.h>

#include "core/model/server_properties.hpp"
#include "core/text/utf8.hpp"
#include "server/services/preview/engine_files.hpp"
#include "server/services/preview/engine_properties.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace preview = services::preview;

constexpr std::string_view kSeedKey = "level-seed";
constexpr mode_t kPropertiesMode = 0644;
constexpr std::string_view kNotUtf8 = "server.properties is not UTF-8 text; its level-seed was not changed.";

using Edit = std::string (*)(std::string_view bytes, std::string_view seed);

// Every line keyed `level-seed` set, line feeds only.
std::string every_seed_line(std::string_view bytes, std::string_view seed) {
  auto properties = core::model::parse_server_properties(bytes);
  const std::string line = fmt::format("{}={}", kSeedKey, seed);
  bool found = false;
  for (std::size_t i = 0; i < properties.line_count(); ++i) {
    const auto entry = properties.entry(i);
    // Lines that hold no entry, and entries with other keys, are passed over. With seed 42,
    // "level-seed=5" and a later "level-seed=6" both become "level-seed=42".
    if (!entry || entry->key != kSeedKey) continue;
    properties.replace_line(i, line);  // the entry's views are not used past here
    found = true;
  }
  if (!found) properties.append_line(line);
  return properties.text() + '\n';
}

// The first failing step returns its sentence, and the file is written only in the last one, so an
// error before that leaves it as it was.
std::expected<void, std::string> edit_seed(process::PropertiesLocks& locks, const std::filesystem::path& instance_dir,
                                           const std::filesystem::path& rel, std::string_view seed, Edit edit,
                                           bool create_missing) {
  // The game reads a broken escape as a broken file: never write one.
  if (auto valid = core::model::validate_property_entry(kSeedKey, seed); !valid) return std::unexpected(valid.error());
  // The lock is for the folder that holds the file: a `rel` of "x/server.properties" locks x
  // beneath the instance folder. It is held until the function returns, so no other holder can
  // change the file between the read and the write.
  const auto lock = locks.lock((instance_dir / rel).parent_path());
  if (!lock) return std::unexpected(std::string(process::kPropertiesBusyMessage));
  // Three outcomes: an error, an empty optional for a missing file, or the bytes.
  auto bytes = preview::read_file_beneath(instance_dir, rel, kMaxPropertiesFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // With nothing to replace, a missing file counts as success.
  if (!*bytes && !create_missing) return {};
  // From here a missing file and an empty one are the same empty text.
  const std::string current = bytes->value_or(std::string());
  if (!core::text::is_valid_utf8(current)) return std::unexpected(std::string(kNotUtf8));
  return preview::write_file_beneath_atomic(instance_dir, rel, edit(current, seed), kPropertiesMode);
}

// Empty input yields the single line, "level-seed=42\n" for seed 42; other content is left to
// with_level_seed.
std::string last_seed_line(std::string_view bytes, std::string_view seed) {
  if (bytes.empty()) return fmt::format("{}={}\n", kSeedKey, seed);
  return preview::with_level_seed(bytes, seed);
}

}  // namespace

std::expected<void, std::string> set_level_seed(process::PropertiesLocks& locks,
                                                const std::filesystem::path& instance_dir,
                                                const std::filesystem::path& rel, std::string_view seed) {
  return edit_seed(locks, instance_dir, rel, seed, last_seed_line, true);
}

std::expected<void, std::string> replace_level_seed_lines(process::PropertiesLocks& locks,
                                                          const std::filesystem::path& instance_dir,
                                                          const std::filesystem::path& rel, std::string_view seed) {
  return edit_seed(locks, instance_dir, rel, seed, every_seed_line, false);
}

}  // namespace dravik::server::web::controllers::world

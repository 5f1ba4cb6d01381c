/*
 * Turns a server.properties text into one for a headless preview engine, and keeps an instance's
 * own copy of that file aside while such an engine uses its folder. Composing is text work that
 * ends by loading the result again as the game would; writing adds a bounded read, the folder's
 * properties lock and an atomic replace. The keeping half writes a record under the instance's
 * .cache, and its presence tells a restore that there is work to do. The stash must come before
 * the engine's settings are written, and the record goes only after the file is back.
 */
#include "server/services/preview/engine_properties.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "core/fs/atomic_file.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/java_properties.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "server/process/network_properties.hpp"
#include "server/services/preview/engine_files.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using core::model::ServerProperties;

constexpr std::string_view kLogTarget = "dravik_server::services::preview";
constexpr std::string_view kPropertiesFile = "server.properties";
constexpr std::string_view kSeedKey = "level-seed";
constexpr std::string_view kPortKey = "server-port";
constexpr std::string_view kIpKey = "server-ip";
constexpr std::string_view kServerFolder = "server";
constexpr std::string_view kCacheFolder = ".cache";
constexpr mode_t kPropertiesMode = 0644;
constexpr mode_t kRecordMode = 0600;

// A properties file is a few kilobytes; a planted giant is refused, not read.
constexpr std::size_t kMaxPropertiesBytes = 4 * 1024 * 1024;
// A kept record holds the file, the seed and a few header lines.
constexpr std::size_t kMaxKeptSeedBytes = 64 * 1024;
// The extra 4096 bytes leave room for the header lines, so a record made from the largest accepted
// file and seed still fits: 4 MiB + 64 KiB + 4 KiB.
constexpr std::size_t kMaxRecordBytes = kMaxPropertiesBytes + kMaxKeptSeedBytes + 4096;

// The settings that make the engine generate quickly and accept nobody; the
// port and address are forced apart from these.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kEngineSettings{{
    {"online-mode", "false"},
    {"level-name", "world"},
    {"sync-chunk-writes", "false"},
    {"pause-when-empty-seconds", "-1"},
    {"view-distance", "4"},
    {"simulation-distance", "3"},
    {"difficulty", "peaceful"},
    {"spawn-monsters", "false"},
    {"spawn-animals", "false"},
    {"spawn-npcs", "false"},
    {"generate-structures", "true"},
    {"max-players", "0"},
    {"enable-query", "false"},
    {"enable-rcon", "false"},
    {"enable-status", "false"},
    {"broadcast-rcon-to-ops", "false"},
    {"broadcast-console-to-ops", "false"},
    {"spawn-protection", "0"},
}};

constexpr std::string_view kNotUtf8Format =
    "{} is not UTF-8 text, so the engine's settings were not written; the file was left as it is.";
constexpr std::string_view kWriteFailedFormat = "Could not write {}: {}.";
constexpr std::string_view kNotReadBackMessage =
    "The engine's settings could not be written so that the game reads them back; server.properties was left "
    "as it is.";

// What the game reads as `level-seed` from the line "level-seed=<seed>".
std::optional<std::string> java_seed_value(std::string_view seed) {
  const auto loaded = core::model::load_java_properties(fmt::format("{}={}", kSeedKey, seed));
  if (!loaded) return std::nullopt;
  const auto found = loaded->find(kSeedKey);
  if (found == loaded->end()) return std::nullopt;
  return found->second;
}

// The game sees exactly the engine's port, the loopback address and, when
// asked, the seed.
bool game_reads_engine_values(std::string_view text, std::uint16_t port,
                              const std::optional<std::string>& java_seed) {
  // The loaded map is checked rather than the lines, because a key may occur twice, be written
  // with escapes or be swallowed by a continued line.
  const auto loaded = core::model::load_java_properties(text);
  if (!loaded) return false;
  const auto read = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto found = loaded->find(key);
    if (found == loaded->end()) return std::nullopt;
    return found->second;
  };
  // An absent key gives nullopt, which equals no string, so a missing port or address fails just
  // like a wrong one.
  if (read(kPortKey) != std::to_string(port) || read(kIpKey) != process::kForcedServerIp) return false;
  // With no seed asked, whatever level-seed the file carries is accepted.
  return !java_seed || read(kSeedKey) == *java_seed;
}

}  // namespace

std::expected<std::string, std::string> compose_engine_properties(std::string_view text, std::string_view seed,
                                                                  std::uint16_t port) {
  if (!core::text::is_valid_utf8(text)) {
    return std::unexpected(fmt::format(fmt::runtime(kNotUtf8Format), kPropertiesFile));
  }
  // The game gives up on a whole file at one bad escape and would then
  // listen on its default port everywhere.
  if (auto loaded = core::model::load_java_properties(text); !loaded) {
    return std::unexpected(fmt::format(fmt::runtime(process::kUnloadableFormat), loaded.error().line));
  }
  // A seed of blanks alone counts as none: the file's own level-seed then stays, and the checks
  // below ignore it.
  const std::string trimmed_seed = core::text::trim(seed);
  std::optional<std::string> java_seed;
  std::string working(text);
  if (!trimmed_seed.empty()) {
    if (auto valid = core::model::validate_property_value(trimmed_seed); !valid) return std::unexpected(valid.error());
    java_seed = java_seed_value(trimmed_seed);
    if (!java_seed) return std::unexpected(std::string(kNotReadBackMessage));
    // The seed goes in first because force_network_properties works on text: the model is turned
    // back into a string here and parsed afresh once port and address are forced.
    ServerProperties properties = core::model::parse_server_properties(working);
    if (auto set = core::model::set_server_property(properties, kSeedKey, trimmed_seed); !set) {
      return std::unexpected(set.error());
    }
    working = properties.text();
  }
  ServerProperties properties = core::model::parse_server_properties(process::force_network_properties(working, port));
  // The table holds no port, address or seed key, so this loop sets none of the values fixed
  // before it. One refused setting drops the whole result.
  for (const auto& [key, value] : kEngineSettings) {
    if (auto set = core::model::set_server_property(properties, key, value); !set) return std::unexpected(set.error());
  }
  std::string composed = properties.text();
  // A seed line the game reads as part of another line (a continued value)
  // is outweighed by a last one of its own.
  if (java_seed && !game_reads_engine_values(composed, port, java_seed)) {
    // For example, with "motd=hello\" followed by "level-seed=5" the game reads both lines as one
    // motd. Setting seed 42 changes only the swallowed line, so the check fails; the appended
    // "level-seed=42" is then a line of its own and the last one, which wins.
    properties.append_line(fmt::format("{}={}", kSeedKey, trimmed_seed));
    composed = properties.text();
  }
  // This check also covers what an added seed line cannot cure, such as a port or address the game
  // does not read back, and the case where no seed was asked. Failing here means no text reaches
  // the writer.
  if (!game_reads_engine_values(composed, port, java_seed)) return std::unexpected(std::string(kNotReadBackMessage));
  return composed;
}

std::expected<void, std::string> write_engine_properties(process::PropertiesLocks& locks,
                                                         const std::filesystem::path& path, std::string_view seed,
                                                         std::uint16_t port) {
  // The lock is taken before the read and lives to the end of the function, so read, compose and
  // replace are one step for others that lock the same folder.
  const auto lock = locks.lock(path.parent_path());
  if (!lock) return std::unexpected(std::string(process::kPropertiesBusyMessage));
  auto bytes = read_file_no_follow(path, kMaxPropertiesBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file is treated as empty text, so a fresh folder gets a file made of the forced and
  // fixed settings, plus the seed if one was asked. A refused text returns before the write and
  // leaves the file untouched.
  auto composed = compose_engine_properties(bytes->value_or(std::string()), seed, port);
  if (!composed) return std::unexpected(composed.error());
  if (auto written = core::fs::write_file_atomic(path, *composed, kPropertiesMode); !written) {
    return std::unexpected(fmt::format(fmt::runtime(kWriteFailedFormat), path.string(), written.error().message()));
  }
  return {};
}

std::expected<void, std::string> restore_server_port(process::PropertiesLocks& locks,
                                                     const std::filesystem::path& path, std::uint16_t port) {
  const auto lock = locks.lock(path.parent_path());
  if (!lock) return std::unexpected(std::string(process::kPropertiesBusyMessage));
  auto bytes = read_file_no_follow(path, kMaxPropertiesBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty optional means there is no file, which counts as success; a file that exists but is
  // empty goes on and gets a port line.
  if (!*bytes) return {};
  if (!core::text::is_valid_utf8(**bytes)) {
    return std::unexpected(fmt::format(fmt::runtime(kNotUtf8Format), path.string()));
  }
  const std::string port_line = fmt::format("{}={}", kPortKey, port);
  // The "=" belongs to the prefix, so a longer key that merely begins with server-port does not
  // match.
  const std::string prefix = fmt::format("{}=", kPortKey);
  auto properties = core::model::parse_server_properties(**bytes);
  bool replaced = false;
  // Duplicates are all rewritten, so they cannot disagree: "server-port=1" and "server-port=2"
  // both become "server-port=25565" when that is the port given.
  for (std::size_t i = 0; i < properties.line_count(); ++i) {
    if (!properties.line(i).starts_with(prefix)) continue;
    properties.replace_line(i, port_line);
    replaced = true;
  }
  if (!replaced) properties.append_line(port_line);
  std::string text = properties.text();
  text += '\n';
  if (auto written = core::fs::write_file_atomic(path, text, kPropertiesMode); !written) {
    return std::unexpected(fmt::format(fmt::runtime(kWriteFailedFormat), path.string(), written.error().message()));
  }
  return {};
}

namespace {

constexpr std::string_view kStashRecord = "live-properties.stash";
// decode_record compares this line whole, so a record that begins differently is reported as
// damaged instead of being interpreted.
constexpr std::string_view kRecordMagic = "dravik live server.properties 1";
constexpr std::string_view kRootInstance = ".";
constexpr std::string_view kDamagedFormat =
    "The kept server.properties record {} is damaged; it was left in place and nothing was restored.";
constexpr std::string_view kRootOutsideFormat =
    "{} is neither the instance folder nor its server folder; server.properties was not kept.";

// Kept relative because the calls that read, write and remove the record take the instance folder
// and a path beneath it.
stdfs::path record_rel() { return stdfs::path(kCacheFolder) / kStashRecord; }

// What a record holds: which server folder, the asked seed, and the file's
// exact bytes or that it was missing.
struct StashRecord {
  std::string root;  // "." or "server"
  // Empty when no seed was asked; the restore then puts the content back unchanged.
  std::optional<std::string> seed;
  // Empty when the file was missing, which differs from an empty string, the content of a file
  // with no bytes.
  std::optional<std::string> content;
};

// Four header lines, then the file's bytes. Seed 42 for a file in the server folder gives "dravik
// live server.properties 1", "root=server", "seed=42" and "present", followed by the content.
std::string encode_record(const StashRecord& record) {
  std::string text(kRecordMagic);
  text += fmt::format("\nroot={}\n", record.root);
  text += record.seed ? fmt::format("seed={}\n", *record.seed) : std::string("no-seed\n");
  text += record.content ? "present\n" : "missing\n";
  // The content comes last and unescaped, so it may hold newlines of its own and needs no length
  // field.
  if (record.content) text += *record.content;
  return text;
}

std::optional<StashRecord> decode_record(std::string_view text) {
  // Each call cuts one line off the front of `text`, so after four calls `text` is exactly the
  // stored content. A header line without its newline, as in a record cut short, yields nullopt.
  const auto take_line = [&text]() -> std::optional<std::string_view> {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  StashRecord record;
  // These calls consume the input, so their order has to match the order in which encode_record
  // writes the lines.
  const auto magic = take_line();
  const auto root = take_line();
  const auto seed = take_line();
  const auto state = take_line();
  if (!magic || !root || !seed || !state || *magic != kRecordMagic) return std::nullopt;
  if (*root == "root=.") {
    record.root = kRootInstance;
  } else if (*root == "root=server") {
    record.root = kServerFolder;
  } else {
    return std::nullopt;
  }
  if (seed->starts_with("seed=")) {
    record.seed = std::string(seed->substr(5));
    // Checked again after reading, because the restore puts this value into a properties line; a
    // seed that does not pass makes the whole record damaged.
    if (!core::model::validate_property_value(*record.seed)) return std::nullopt;
  } else if (*seed != "no-seed") {
    return std::nullopt;
  }
  if (*state == "present") {
    // No bytes after "present" means the file existed and was empty.
    record.content = std::string(text);
  } else if (*state != "missing" || !text.empty()) {
    return std::nullopt;
  }
  return record;
}

std::string confine_text(const core::fs::ConfineError& error) { return error.message; }

// Takes no lock itself; restore_live_properties holds the folder's lock around this call.
std::expected<void, std::string> restore_record(const stdfs::path& instance_dir, const StashRecord& record) {
  const stdfs::path rel = record.root == kRootInstance ? stdfs::path(kPropertiesFile)
                                                       : stdfs::path(kServerFolder) / kPropertiesFile;
  std::optional<std::string> restored = record.content;
  // The panel never edits a file that is not UTF-8: it goes back as it was.
  if (record.seed && (!restored || core::text::is_valid_utf8(*restored))) {
    restored = restored ? with_level_seed(*restored, *record.seed) : fmt::format("{}={}\n", kSeedKey, *record.seed);
  }
  if (restored) return write_file_beneath_atomic(instance_dir, rel, *restored, kPropertiesMode);
  // ENOENT means the file is already gone, which is the wanted state, so repeating an interrupted
  // restore still succeeds.
  if (auto removed = core::fs::remove_beneath(instance_dir, rel); !removed && removed.error().errno_value != ENOENT) {
    return std::unexpected(confine_text(removed.error()));
  }
  return {};
}

// The instance's record, none when it has none; a damaged one is an error.
std::expected<std::optional<StashRecord>, std::string> read_record(const stdfs::path& instance_dir) {
  auto bytes = read_file_beneath(instance_dir, record_rel(), kMaxRecordBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<StashRecord>{};
  auto record = decode_record(**bytes);
  if (!record) return std::unexpected(fmt::format(fmt::runtime(kDamagedFormat), (instance_dir / record_rel()).string()));
  return record;
}

}  // namespace

std::string with_level_seed(std::string_view bytes, std::string_view seed) {
  const ServerProperties properties = core::model::parse_server_properties(bytes);
  const std::string seed_line = fmt::format("{}={}", kSeedKey, seed);
  const std::optional<std::size_t> target = properties.last_line_of(kSeedKey);
  if (!target) {
    std::string out(bytes);
    // The end of the file keeps its style: "a=1" becomes "a=1\nlevel-seed=42" without a final
    // newline, while "a=1\n" becomes "a=1\nlevel-seed=42\n".
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += seed_line;
    if (bytes.ends_with('\n')) out += '\n';
    return out;
  }
  // Physical line `target`, as the parser split it: at "\n", a "\r" before it kept outside the line.
  std::size_t begin = 0;
  for (std::size_t line = 0; line < *target; ++line) begin = bytes.find('\n', begin) + 1;
  std::size_t end = bytes.find('\n', begin);
  if (end == std::string_view::npos) {
    end = bytes.size();
  } else if (end > begin && bytes[end - 1] == '\r') {
    --end;
  }
  std::string out(bytes.substr(0, begin));
  out += seed_line;
  out += bytes.substr(end);
  return out;
}

std::expected<void, std::string> stash_live_properties(process::PropertiesLocks& locks,
                                                       const std::filesystem::path& instance_dir,
                                                       const std::filesystem::path& server_root,
                                                       std::string_view asked_seed) {
  // Compared as text, without touching the disk: /i/a/server against /i/a gives "server", and /i/a
  // against itself gives ".". Other results are refused, since a record can name just these two
  // folders.
  const stdfs::path relative = server_root.lexically_normal().lexically_relative(instance_dir.lexically_normal());
  StashRecord record;
  if (relative == kRootInstance) {
    record.root = kRootInstance;
  } else if (relative == kServerFolder) {
    record.root = kServerFolder;
  } else {
    return std::unexpected(fmt::format(fmt::runtime(kRootOutsideFormat), server_root.string()));
  }
  const std::string seed = core::text::trim(asked_seed);
  if (!seed.empty()) {
    if (auto valid = core::model::validate_property_value(seed); !valid) return std::unexpected(valid.error());
    // This cap keeps the record within kMaxRecordBytes, the limit read_record uses to read it
    // back.
    if (seed.size() > kMaxKeptSeedBytes) return std::unexpected(std::string("The seed is longer than 64 KiB."));
    record.seed = seed;
  }
  // Held across the search for a record and the writing of one, so two callers locking the same
  // folder cannot both find none and have the second keep an engine's settings as the original.
  const auto lock = locks.lock(server_root);
  if (!lock) return std::unexpected(std::string(process::kPropertiesBusyMessage));
  // A record left by an earlier run holds the file as it was before any
  // engine touched it; the file now may hold that engine's settings.
  auto existing = read_record(instance_dir);
  if (!existing) return std::unexpected(existing.error());
  // The earlier record stays whole, so a seed asked now is not added to it.
  if (*existing) return {};
  const stdfs::path properties_rel =
      record.root == kRootInstance ? stdfs::path(kPropertiesFile) : stdfs::path(kServerFolder) / kPropertiesFile;
  auto content = read_file_beneath(instance_dir, properties_rel, kMaxPropertiesBytes);
  if (!content) return std::unexpected(content.error());
  // An empty optional is kept as it is and becomes the "missing" state in the record.
  record.content = std::move(*content);
  return write_file_beneath_atomic(instance_dir, record_rel(), encode_record(record), kRecordMode);
}

std::expected<void, std::string> restore_live_properties(process::PropertiesLocks& locks,
                                                         const std::filesystem::path& instance_dir) {
  // Read before locking because the record itself says which folder has to be locked.
  auto kept = read_record(instance_dir);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return {};
  const StashRecord& record = **kept;
  const stdfs::path server_root = record.root == kRootInstance ? instance_dir : instance_dir / kServerFolder;
  const auto lock = locks.lock(server_root);
  if (!lock) return std::unexpected(std::string(process::kPropertiesBusyMessage));
  // The file goes back first and the record is removed second. If the process dies in between, the
  // next restore writes the same content again; the other order could lose the kept copy.
  if (auto restored = restore_record(instance_dir, record); !restored) return restored;
  if (auto removed = core::fs::remove_beneath(instance_dir, record_rel()); !removed) {
    return std::unexpected(confine_text(removed.error()));
  }
  return {};
}

void restore_stashed_properties(process::PropertiesLocks& locks, const std::filesystem::path& instances_dir) {
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop body does not run.
  stdfs::directory_iterator it(instances_dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is skipped. The separate error
    // code keeps one unreadable entry from ending the walk.
    if (it->symlink_status(type_ec).type() != stdfs::file_type::directory) continue;
    // A failure is logged and the walk goes on, so one damaged record does not hold up the other
    // instances.
    if (auto restored = restore_live_properties(locks, it->path()); !restored) {
      core::log::logger(kLogTarget)->warn("Could not restore the server.properties kept in {:?}: {}",
                                          it->path().string(), restored.error());
    }
  }
}

}  // namespace dravik::server::services::preview

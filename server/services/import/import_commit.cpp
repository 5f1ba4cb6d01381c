/*
 * Turns an unpacked server upload into a new instance. ImportService::commit finds the world,
 * settles the instance's values, creates the instance and then fills it with the world, config
 * folders, player lists, server.properties and mods. CommitRun carries the paths and collects
 * warnings: a failed move or copy adds a sentence and the commit goes on, while failing to make a
 * needed folder in the instance, or the marker, ends it. The requested versions and a world
 * downgrade are checked before the first move, because moves use up the unpacked folder.
 */
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <fmt/format.h>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "core/export/filenames.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/model/jvm_args.hpp"
#include "core/model/server_properties.hpp"
#include "core/model/version_text.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/level_dat.hpp"
#include "core/world/world_analysis.hpp"
#include "core/world/world_layout_migration.hpp"
#include "core/world/world_moves.hpp"
#include "server/instance/clone_properties.hpp"
#include "server/instance/instance_creation.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/instance/instance_settings.hpp"
#include "server/services/import/import_properties.hpp"
#include "server/services/import/import_service.hpp"
#include "server/services/import/import_staging.hpp"
#include "server/services/import/import_unpacked_analysis.hpp"
#include "server/services/manifest/instance_bom_store.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::ModEntry;
using core::export_::ModSide;
using core::fs::WriteDisposition;
using core::model::InstanceConfig;
using core::model::InstanceError;

constexpr std::string_view kDefaultLoader = "fabric";
constexpr std::string_view kServerFolder = "server";
constexpr std::string_view kModsFolder = "mods";
constexpr std::string_view kWorldFolder = "world";
constexpr std::string_view kPropertiesFile = "server.properties";
constexpr std::string_view kLevelDat = "level.dat";
constexpr std::string_view kLevelNameKey = "level-name";
constexpr std::string_view kDimensionsFolder = "dimensions";
constexpr std::string_view kDefaultModVersion = "1.0.0";
constexpr std::string_view kStemlessModId = "mod";
constexpr std::string_view kModOrigin = "direct";
// The most one sendfile call is asked for, 1,048,576 bytes; it does not limit the size of a file.
constexpr std::size_t kCopyChunk = 1 << 20;

// What a world keeps directly in its folder, moved when the world is the
// unpacked folder itself.
constexpr std::array<std::string_view, 13> kRootWorldItems = {
    "level.dat", "level.dat_old", "session.lock", "region",   "entities",    "poi",       "data",
    "DIM-1",     "DIM1",          "playerdata",   "stats",    "advancements", "datapacks"};

// Pairs a folder beside the world with its place inside: for a world named "survival",
// "survival_nether" goes to "survival/DIM-1" and "survival_the_end" to "survival/DIM1".
struct BukkitDimension {
  std::string_view suffix;  // after the world's name, beside the world
  std::string_view target;  // inside the world
};
constexpr std::array<BukkitDimension, 2> kBukkitDimensions = {{{"_nether", "DIM-1"}, {"_the_end", "DIM1"}}};

// Empty text is blank too, since the search finds nothing in it.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// A request value that counts: present and not blank.
std::optional<std::string> given(const std::optional<std::string>& value) {
  // The text is passed on untrimmed, so spaces around a value still reach the checks that follow.
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

// Must be called straight after the failing call, before another one changes errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Only the last step of the path is shown, so a warning does not tell where the unpacked files
// lie. File names on Linux can hold bytes that are not UTF-8, hence the lossy conversion.
std::string display(const fs::path& path) { return core::text::from_utf8_lossy(path.filename().string()); }

// The kind "other" covers links and special files, and also a path whose lookup failed for a
// reason other than ENOENT. Callers must therefore not treat it as missing.
enum class EntryType { missing, folder, file, other };

// What `path` (beneath `root`) is, never following a link.
EntryType entry_type(const fs::path& root, const fs::path& path) {
  // The lookup takes a path relative to root, worked out from the text alone, so path has to begin
  // with the same spelling as root.
  const auto info = core::fs::lstat_beneath(root, path.lexically_relative(root));
  if (!info) return info.error().errno_value == ENOENT ? EntryType::missing : EntryType::other;
  if (S_ISDIR(info->st_mode)) return EntryType::folder;
  if (S_ISREG(info->st_mode)) return EntryType::file;
  return EntryType::other;
}

// Copies the regular file `from` to `to`, both beneath `root`; neither end is
// followed if it is a link. Gives the bytes copied.
std::expected<std::uint64_t, std::string> copy_regular_file(const fs::path& root, const fs::path& from,
                                                            const fs::path& to, WriteDisposition disposition) {
  auto folder = core::fs::open_directory_beneath(root, from.parent_path().lexically_relative(root));
  if (!folder) return std::unexpected(folder.error().message);
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a pipe, and
  // O_NOFOLLOW makes a link in the last step an error.
  core::fs::OwnedFd in(::openat(folder->get(), from.filename().c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errno_text());
  struct stat info {};
  // The type is asked of the opened descriptor, not of the name, so it holds for the very file
  // that is read, even if the name was changed since the caller looked.
  if (::fstat(in.get(), &info) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Opened only once the source is accepted, so a refused source leaves no empty file. A
  // destination that cannot be opened returns here, before the clean-up below, so a file already
  // under that name is not removed.
  auto out = core::fs::open_beneath_for_writing(root, to.lexically_relative(root), disposition);
  if (!out) return std::unexpected(out.error().message);
  // The kernel copies file to file, with no buffer of ours.
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  // With no offset given, each call goes on from the file's own position, and 0 marks the end. A
  // file of 2,621,440 bytes takes two calls of 1,048,576, one of 524,288 and one that returns 0; a
  // call may also copy less than asked.
  for (;;) {
    const ssize_t count = ::sendfile(out->get(), in.get(), nullptr, kCopyChunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failure = errno_text();
    if (count <= 0) break;
    total += static_cast<std::uint64_t>(count);
  }
  // Closing can still report a failed write, so it counts as a failure of the copy. An earlier
  // error is kept, as it is nearer to the cause.
  if (auto closed = out->close(); !closed && !failure) failure = closed.error().message();
  if (failure) {
    (void)core::fs::remove_beneath(root, to.lexically_relative(root));  // no half copy is left
    return std::unexpected(*failure);
  }
  return total;
}

// Kinds the caller can act on keep their meaning; the others leave the switch and become an io
// error with the same message.
ImportError from_instance_error(const InstanceError& error) {
  switch (error.kind) {
    case InstanceError::Kind::NotFound: return ImportError::not_found(error.message);
    case InstanceError::Kind::Conflict: return ImportError::conflict(error.message);
    case InstanceError::Kind::Invalid: return ImportError::invalid_input(error.message);
    case InstanceError::Kind::TooLarge:
    case InstanceError::Kind::Io: break;
  }
  return ImportError::io(error.message);
}

ImportError bad_version(std::string_view field) {
  return ImportError::invalid_input(
      fmt::format("{} must be 1-64 characters of letters, digits, '.', '-', '_' and '+'", field));
}

// Anything that is neither "server" nor "client", an empty text or "*" included, counts as both.
ModSide side_of(std::string_view environment) {
  const std::string lower = core::text::ascii_lower(environment);
  if (lower == "server") return ModSide::server;
  if (lower == "client") return ModSide::client;
  return ModSide::both;
}

// The values the new instance is made with.
struct Choices {
  std::string name;
  std::string game_version;
  std::string loader;
  std::string loader_version;
  std::optional<std::string> java_args;  // none: the registry's default
};

// The summary is set only together with a world, but a world may come without one when its
// level.dat is missing, is not a real file or cannot be read.
struct FoundWorld {
  std::optional<fs::path> world;
  std::optional<core::world::LevelDatSummary> summary;
};

// One commit after its checks: the paths it works on and the sentences of
// the steps that failed without failing it.
class CommitRun {
 public:
  // The unpacked folder must lie beneath data_dir, because moves and copies are confined to that
  // root and address both ends relative to it.
  CommitRun(fs::path data_dir, fs::path unpacked, std::string import_id)
      : root_(std::move(data_dir)), unpacked_(std::move(unpacked)), import_id_(std::move(import_id)) {}

  const fs::path& root() const { return root_; }
  const fs::path& unpacked() const { return unpacked_; }
  std::vector<std::string>& warnings() { return warnings_; }

  // The sentence is logged before it is moved into the list that the commit returns to its caller.
  void warn(std::string sentence) {
    core::log::logger(kImportLogTarget)->warn("Import {}: {}", import_id_, sentence);
    warnings_.push_back(std::move(sentence));
  }

  // Removes `folder` when nothing but empty folders is left in it.
  void remove_if_emptied(const fs::path& folder) {
    // There are three outcomes: an error, false when files are still inside, and true when the
    // tree is gone. The first two become warnings, so files left behind do not go unnoticed.
    auto gone = core::world::remove_empty_tree(root_, folder);
    if (!gone) {
      warn(gone.error().message);
    } else if (!*gone) {
      warn(fmt::format("Some files in {} were not imported", display(folder)));
    }
  }

  // The failure is already recorded when this returns false, so callers only decide whether to go
  // on and add no warning of their own.
  bool move_folder(const fs::path& from, const fs::path& to) {
    if (auto moved = core::world::move_dir_recursive(root_, from, to); !moved) {
      warn(moved.error().message);
      return false;
    }
    return true;
  }

  // The world the unpacked server would run and its level.dat, read only
  // through real files (the level name comes from server.properties).
  FoundWorld find_world() const;
  void convert_dimensions(const fs::path& world);
  std::expected<void, ImportError> place_world(const fs::path& world, const fs::path& server_dir,
                                               std::string_view game_version);
  void move_configs(const fs::path& server_dir);
  bool copy_server_files(const fs::path& server_dir);
  std::vector<ModEntry> copy_mods(const fs::path& mods_dir);

 private:
  std::optional<ModEntry> copy_mod(const fs::path& jar, const fs::path& mods_dir);
  void warn_skipped_link(const fs::path& path) {
    warn(fmt::format("Skipped {}: links and special files are not imported", display(path)));
  }

  fs::path root_;
  fs::path unpacked_;
  std::string import_id_;
  std::vector<std::string> warnings_;
};

FoundWorld CommitRun::find_world() const {
  std::optional<std::string> level_name;
  const fs::path properties_path = unpacked_ / kPropertiesFile;
  // Only a real file is parsed. Without one, or without the key in it, the level name stays unset
  // and find_world_dir has to choose without it.
  if (entry_type(root_, properties_path) == EntryType::file) {
    if (auto properties = parse_properties_file(properties_path)) {
      if (auto found = properties->find(std::string(kLevelNameKey)); found != properties->end()) {
        level_name = found->second;
      }
    }
  }
  FoundWorld found{core::world::find_world_dir(unpacked_, level_name), std::nullopt};
  // A missing or unreadable level.dat is no error here: the game version then comes from the
  // request or the default, and the downgrade check is skipped.
  if (found.world && entry_type(root_, *found.world / kLevelDat) == EntryType::file) {
    if (auto read = core::world::read_level_dat_summary(*found.world / kLevelDat)) found.summary = std::move(*read);
  }
  return found;
}

// Moves Bukkit's dimension folders beside the world into it. The first
// failed step ends the conversion; the commit goes on.
void CommitRun::convert_dimensions(const fs::path& world) {
  // The dimension folders are named after the world, so its folder name is the prefix to look for;
  // "world" stands in when the path ends without a name.
  std::string world_name = display(world);
  if (world_name.empty()) world_name = kWorldFolder;
  for (const auto& dimension : kBukkitDimensions) {
    const fs::path source = unpacked_ / (world_name + std::string(dimension.suffix));
    // A missing folder is normal, for example when the server never had that dimension or an
    // earlier attempt already moved it.
    if (entry_type(root_, source) != EntryType::folder) continue;
    const fs::path target = world / dimension.target;
    if (auto made = core::fs::create_directories_beneath(root_, target.lexically_relative(root_)); !made) {
      warn(fmt::format("Could not convert {}: {}", display(source), made.error().message));
      return;
    }
    // The source may hold the dimension one level down, as in "world_nether/DIM-1/region", so that
    // inner folder is moved first and what lies directly in the source follows.
    const fs::path nested = source / dimension.target;
    if (entry_type(root_, nested) == EntryType::folder && !move_folder(nested, target)) return;
    if (auto moved = core::world::move_dimension_folders(root_, source, target); !moved) {
      warn(moved.error().message);
      return;
    }
    remove_if_emptied(source);
  }
  // Only an empty unified tree goes: dimension data there is the world's own.
  if (auto gone = core::world::remove_empty_tree(root_, world / kDimensionsFolder); !gone) {
    warn(gone.error().message);
  }
}

// Runs after convert_dimensions, which needs the world still in its unpacked place. The only error
// returned is a world folder that could not be made; other failures become warnings, and the
// layout migration runs after them all the same.
std::expected<void, ImportError> CommitRun::place_world(const fs::path& world, const fs::path& server_dir,
                                                        std::string_view game_version) {
  const fs::path target = server_dir / kWorldFolder;
  // For the unpacked folder "u", a world at "u/survival" gives "survival" and is moved whole. A
  // world that is "u" itself gives ".", and then only the listed items are moved, because mods,
  // configs and other server files share that folder.
  const auto from_root = world.lexically_relative(unpacked_);
  if (from_root.empty() || from_root == ".") {
    if (auto made = core::fs::create_directories_beneath(root_, target.lexically_relative(root_)); !made) {
      return std::unexpected(ImportError::io(made.error().message));
    }
    for (std::string_view item : kRootWorldItems) {
      const fs::path source = unpacked_ / item;
      switch (entry_type(root_, source)) {
        case EntryType::missing: break;
        case EntryType::folder:
          // Emptiness is checked only after a successful move; a failed one has already left its
          // warning.
          if (move_folder(source, target / item)) remove_if_emptied(source);
          break;
        case EntryType::file:
          if (auto moved = core::fs::rename_beneath(root_, source.lexically_relative(root_),
                                                    (target / item).lexically_relative(root_),
                                                    WriteDisposition::Replace);
              !moved) {
            warn(fmt::format("Could not move {} into the world: {}", item, moved.error().message));
          }
          break;
        case EntryType::other: warn_skipped_link(source); break;
      }
    }
  } else if (move_folder(world, target)) {
    remove_if_emptied(world);
  }
  auto migrated = core::world::migrate_world_layout(root_, target, game_version);
  if (!migrated) {
    warn(migrated.error().message);
  } else {
    // The migration's own sentences are passed on as warnings, so the caller sees them with the
    // rest.
    for (auto& sentence : *migrated) warn(std::move(sentence));
  }
  return {};
}

// Folders are moved, not copied, so they leave the unpacked tree. A missing folder is passed over
// in silence, while a link or file in its place is reported.
void CommitRun::move_configs(const fs::path& server_dir) {
  for (std::string_view name : kImportConfigFolders) {
    const fs::path source = unpacked_ / name;
    const auto type = entry_type(root_, source);
    if (type == EntryType::folder) {
      move_folder(source, server_dir / name);
    } else if (type != EntryType::missing) {
      warn_skipped_link(source);
    }
  }
}

// Copies the player lists and server.properties; true when the latter was copied.
bool CommitRun::copy_server_files(const fs::path& server_dir) {
  bool properties_copied = false;
  // Returns true only when the file was really copied; a missing file gives false without a
  // warning, since none of these files is required.
  auto copy = [&](std::string_view name) {
    const fs::path source = unpacked_ / name;
    const auto type = entry_type(root_, source);
    if (type == EntryType::missing) return false;
    if (type != EntryType::file) {
      warn_skipped_link(source);
      return false;
    }
    if (auto copied = copy_regular_file(root_, source, server_dir / name, WriteDisposition::Replace); !copied) {
      warn(fmt::format("Could not copy {}: {}", name, copied.error()));
      return false;
    }
    return true;
  };
  for (std::string_view name : kImportPlayerLists) copy(name);
  // Only this result is passed on, because commit adjusts server.properties only when a copy
  // exists.
  properties_copied = copy(kPropertiesFile);
  return properties_copied;
}

// Looks only at the top of the mods folder and returns one row for each jar that was copied. A
// skipped or failed jar has no row, so the manifest lists only files that reached the instance.
std::vector<ModEntry> CommitRun::copy_mods(const fs::path& mods_dir) {
  std::vector<ModEntry> rows;
  const fs::path source = unpacked_ / kModsFolder;
  if (entry_type(root_, source) != EntryType::folder) return rows;
  std::error_code ec;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_jar_name(it->path().filename())) continue;
    std::error_code type_ec;
    // The link itself is examined, so a link to a jar is reported and skipped, not copied. A
    // folder whose name ends like a jar is passed over without a warning.
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::directory) continue;
    if (type != fs::file_type::regular) {
      warn_skipped_link(it->path());
      continue;
    }
    if (auto row = copy_mod(it->path(), mods_dir)) rows.push_back(std::move(*row));
  }
  // A listing that breaks off keeps the rows gathered so far, as those jars are already in place.
  if (ec) warn(fmt::format("Could not list the mods folder: {}", ec.message()));
  return rows;
}

std::optional<ModEntry> CommitRun::copy_mod(const fs::path& jar, const fs::path& mods_dir) {
  const std::string original = core::text::from_utf8_lossy(jar.filename().string());
  // The name comes from the upload and becomes a path in the instance, so it is cleaned first; a
  // name that cannot be used costs only this one mod.
  const auto filename = core::export_::sanitize_mod_filename(original);
  if (!filename) {
    warn(fmt::format("Skipped mod {}: {}", original, filename.error()));
    return std::nullopt;
  }
  const fs::path copy = mods_dir / *filename;
  // CreateNew keeps two jars whose names are cleaned to the same text from overwriting each other:
  // the second is reported and gets no row.
  const auto size = copy_regular_file(root_, jar, copy, WriteDisposition::CreateNew);
  if (!size) {
    warn(fmt::format("Could not copy mod {}: {}", original, size.error()));
    return std::nullopt;
  }
  ModEntry row;
  row.filename = *filename;
  row.file_size = *size;
  // Hashes and metadata are read from the copy, so they describe the file the instance will use. A
  // hash that cannot be computed is left empty, or 0, and the mod is kept.
  row.sha1 = core::crypto::hash_file_sha1(copy).value_or(std::string());
  row.murmur3 = core::crypto::file_fingerprint_murmur3(copy).value_or(0);
  row.origin = std::string(kModOrigin);
  if (auto metadata = core::metadata::read_mod_jar_metadata(copy)) {
    row.id = metadata->id;
    row.title = metadata->name;
    row.version = metadata->version;
    row.side = side_of(metadata->environment);
  } else {
    // Without metadata the file's stem serves as both id and title and the version is set to
    // "1.0.0"; the side keeps the default of ModEntry.
    std::string stem = core::metadata::file_stem(copy);
    row.id = stem.empty() ? std::string(kStemlessModId) : stem;
    row.title = row.id;
    row.version = std::string(kDefaultModVersion);
  }
  return row;
}

// The copied server.properties names the world where the commit put it and
// the port the new instance listens on.
void point_properties_at_instance(CommitRun& run, process::PropertiesLocks& locks, const fs::path& server_dir,
                                  std::int32_t internal_port) {
  instance::rewrite_clone_ports(locks, server_dir, internal_port);
  // The lock is held until this function returns, so that the read, change and write below are one
  // step for others who take it. The file is read after the port rewrite, so writing it back keeps
  // the new port.
  const auto lock = locks.lock(server_dir);
  if (!lock) {
    run.warn(fmt::format("Could not set level-name in server.properties: {}", process::kPropertiesBusyMessage));
    return;
  }
  const fs::path path = server_dir / kPropertiesFile;
  auto properties = core::model::read_server_properties(path);
  if (!properties) {
    run.warn(fmt::format("Could not read the copied server.properties: {}", properties.error().message()));
    return;
  }
  // Nothing is written when the name is right already. The value has to be "world" because
  // place_world puts the world there whatever it was called before.
  if (properties->value(kLevelNameKey) == kWorldFolder) return;
  if (auto set = core::model::set_server_property(*properties, kLevelNameKey, kWorldFolder); !set) {
    run.warn(fmt::format("Could not set level-name in server.properties: {}", set.error()));
    return;
  }
  if (auto written = core::model::write_server_properties(*properties, path); !written) {
    run.warn(fmt::format("Could not write server.properties: {}", written.error().message()));
  }
}

// The instance's values from the request, else from the world, else the
// defaults. Refused JVM arguments only cost a warning.
std::expected<Choices, ImportError> choose(const ImportCommitRequest& request,
                                           const std::optional<core::world::LevelDatSummary>& summary,
                                           std::uint64_t host_memory, CommitRun& run) {
  // A version from the request that is not valid refuses the commit, since the caller asked for it
  // by name. One from level.dat is merely passed over for the default.
  const auto mc_version = given(request.mc_version);
  if (mc_version && !core::model::is_version_text(*mc_version)) return std::unexpected(bad_version("mcVersion"));
  const auto loader_version = given(request.loader_version);
  if (loader_version && !core::model::is_version_text(*loader_version)) {
    return std::unexpected(bad_version("loaderVersion"));
  }
  Choices choices;
  choices.name = given(request.name).value_or(std::string(kDefaultImportName));
  choices.loader = given(request.loader_type).value_or(std::string(kDefaultLoader));
  choices.loader_version = loader_version.value_or("");
  // With 1.21 in the request and 1.20.1 in level.dat the instance gets 1.21; without the request
  // value it gets 1.20.1.
  if (mc_version) {
    choices.game_version = *mc_version;
  } else if (summary && summary->minecraft_version && core::model::is_version_text(*summary->minecraft_version)) {
    choices.game_version = *summary->minecraft_version;
  } else {
    choices.game_version = kDefaultImportGameVersion;
  }
  if (const auto java_args = given(request.java_args)) {
    // Refused arguments leave java_args unset, which lets the instance be made with the default
    // ones.
    auto sanitized = core::model::sanitize_java_args(*java_args, host_memory);
    if (sanitized) {
      choices.java_args = std::move(*sanitized);
    } else {
      run.warn(fmt::format("javaArgs were refused, the default arguments are used: {}", sanitized.error().message));
    }
  }
  return choices;
}

// A marker file removed on every way out of the commit: only a process that
// dies mid-commit leaves it.
class UnfinishedMark {
 public:
  static std::expected<UnfinishedMark, std::error_code> make(fs::path path) {
    // The file is written before an object exists, so a failed write leaves nothing to own.
    if (auto written = core::fs::write_file_atomic(path, ""); !written) return std::unexpected(written.error());
    return UnfinishedMark(std::move(path));
  }
  // The source gives up its path; otherwise the temporary that make returns from would delete the
  // marker as it is destroyed.
  UnfinishedMark(UnfinishedMark&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  UnfinishedMark& operator=(UnfinishedMark&&) = delete;
  UnfinishedMark(const UnfinishedMark&) = delete;
  UnfinishedMark& operator=(const UnfinishedMark&) = delete;
  ~UnfinishedMark() { clear(); }

  void clear() {
    // Clearing twice does nothing, so the destructor may follow an explicit clear.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
  }

 private:
  explicit UnfinishedMark(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

std::expected<ImportCommitResult, ImportError> ImportService::commit(const ImportCommitRequest& request) {
  const std::string& id = request.import_id;
  const auto not_found = [&] {
    return std::unexpected(ImportError::not_found(fmt::format("Import session not found or expired: {}", id)));
  };
  // The id becomes a step in a path below, so its form is checked before it is used for anything
  // else.
  if (!is_import_id(id)) return not_found();
  // Kept in a local for the whole function, so the session stays marked through every early return
  // and until its folder has been removed.
  const auto mark = mark_busy(id);
  if (!mark) return std::unexpected(busy_error(id));
  if (options_.on_commit_marked) options_.on_commit_marked(id);

  const fs::path import_dir = staging_root_ / id;
  const fs::path unpacked = import_dir / kUnpackedFolderName;
  // Both steps must be real folders; a link in either place is answered like an unknown session.
  // The test comes after the mark, so it describes the session this call holds.
  if (entry_type(staging_root_, import_dir) != EntryType::folder ||
      entry_type(staging_root_, unpacked) != EntryType::folder) {
    return not_found();
  }

  CommitRun run(data_dir_, unpacked, id);
  // The world is searched first because its level.dat can supply the game version, which choose
  // and the downgrade check need.
  const auto found = run.find_world();
  auto choices = choose(request, found.summary, instances_->host_total_memory(), run);
  if (!choices) return std::unexpected(choices.error());
  // A world without a data version cannot be compared, so it passes without this check.
  if (found.summary && found.summary->data_version) {
    if (auto downgrade = core::world::check_version_downgrade(*found.summary->data_version, choices->game_version)) {
      return std::unexpected(ImportError::conflict(std::move(*downgrade)));
    }
  }
  const auto& world = found.world;

  // Has to come before place_world, since the dimension folders are found beside the world in the
  // unpacked folder. If they are not converted, they stay there and are removed with the session
  // at the end.
  if (world && request.convert_dimensions) run.convert_dimensions(*world);

  auto created = instance::create_instance(*instances_, {choices->name, choices->game_version, choices->loader,
                                                         choices->loader_version, choices->java_args, false});
  if (!created) return std::unexpected(from_instance_error(created.error()));
  std::error_code ec;
  // The paths below are made relative to data_dir_ by their text, so links in the way are resolved
  // first; the plain path serves if that fails.
  fs::path instance_dir = fs::canonical(instances_->instances_dir() / created->id, ec);
  if (ec) instance_dir = instances_->instances_dir() / created->id;
  const fs::path server_dir = instance_dir / kServerFolder;
  const fs::path mods_dir = instance_dir / kModsFolder;
  // Until this commit returns, start-up removes an instance the panel died
  // filling (the staged archive stays to import again); a failure reported
  // to the caller leaves the instance as before.
  auto unfinished = UnfinishedMark::make(instance_dir / instance::kUnfinishedImportMarker);
  if (!unfinished) return std::unexpected(ImportError::io(unfinished.error().message()));
  for (const auto& folder : {server_dir, mods_dir}) {
    if (auto made = core::fs::create_directories_beneath(data_dir_, folder.lexically_relative(data_dir_)); !made) {
      return std::unexpected(ImportError::io(made.error().message));
    }
  }

  if (world) {
    if (auto placed = run.place_world(*world, server_dir, choices->game_version); !placed) {
      return std::unexpected(placed.error());
    }
  }
  run.move_configs(server_dir);
  // Without a copied server.properties there is no port or level name to correct.
  if (run.copy_server_files(server_dir)) {
    point_properties_at_instance(run, *instances_->properties_locks(), server_dir, created->internal_mc_port);
  }
  const auto rows = run.copy_mods(mods_dir);

  // The manifest is written only when a store is configured. Its mod list is replaced as a whole
  // by the rows of the jars copied above, and a failed save leaves the instance usable with a
  // warning.
  if (bom_stores_) {
    const auto store = instance_bom_store(*bom_stores_, *instances_, created->id);
    auto saved = store->update([&](BillOfMaterials& bom) {
      bom.minecraft_version = created->minecraft_version;
      bom.mod_loader = created->mod_loader;
      bom.mods = rows;
      bom.server_title = created->name;
      return true;
    });
    if (!saved) run.warn(fmt::format("Could not write the client sync manifest: {}", saved.error()));
  }

  // Zero or less counts as no port asked for. A refused port is only a warning, because the
  // instance is already filled.
  if (request.external_port && *request.external_port > 0) {
    if (auto port = instance::set_external_port(*instances_, created->id, *request.external_port); !port) {
      run.warn(fmt::format("External port {} was not applied: {}", *request.external_port, port.error().message));
    }
  }

  // The marker goes before the staged files do. In the other order, a process dying in between
  // would leave an instance that start-up removes and no archive to import again.
  unfinished->clear();
  // Whatever was not imported goes with the folder, so a finished commit cannot be repeated from
  // the same session. A failure here does not undo the import.
  if (auto removed = core::fs::remove_beneath(staging_root_, id); !removed) {
    run.warn(fmt::format("Could not remove the import folder: {}", removed.error().message));
  }

  // Read again because setting the external port may have changed the stored instance; the values
  // from its creation serve if it can no longer be found.
  InstanceConfig instance = instances_->get_instance(created->id).value_or(*created);
  core::log::logger(kImportLogTarget)
      ->info("Successfully imported Minecraft server '{}' (ID: {})", instance.name, instance.id);
  return ImportCommitResult{std::move(instance), std::move(run.warnings())};
}

}  // namespace dravik::server::services

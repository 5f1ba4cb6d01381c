/*
 * Loads the server's configuration at start-up and then keeps the copy in memory in step with
 * config.json. load_server_config prepares the folders, reads the file through read_config_file
 * and builds the ConfigStore, telling it whether the file on disk was unusable. A later change
 * copies the record, edits the copy, saves it and publishes it, all under save_mutex_.
 * config_mutex_ covers just the copy and the swap, so readers do not wait for the disk. After an
 * unusable load, the first save renames the old file before writing a new one.
 */
#include "server/config/config_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/log/logging.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/text_file.hpp"

namespace dravik::server::config {
namespace {

constexpr std::string_view kLogTarget = "dravik_server::config";
constexpr std::string_view kDefaultDataDirName = "server-data";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kModsFolderName = "mods";
constexpr std::string_view kServerFolderName = "server";
constexpr std::string_view kSetAsideInfix = ".corrupt-";
// Enough to step past earlier set-aside copies made within the same second.
constexpr int kSetAsideAttempts = 100;

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::filesystem::path working_folder_or_dot() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

// Looks at the link itself, not its target, so a dangling symbolic link at config.json counts as
// present and is not replaced by defaults.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // Only "nothing there" counts as missing: a defaults file must never
  // replace something that merely could not be examined.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The record config.json holds, or why it cannot be used.
std::expected<ServerConfig, std::string> read_config_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = parse_server_config(*text);
  if (!config) return std::unexpected(std::move(config.error().message));
  if (auto ports = check_server_ports(*config); !ports) return std::unexpected(std::move(ports.error()));
  // Changes only the record in memory; the file keeps its own wording until the next save.
  normalize_server_config(*config);
  return std::move(*config);
}

}  // namespace

std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir_override) {
  if (!data_dir_override) return working_folder_or_dot() / kDefaultDataDirName;
  std::error_code ec;
  // canonical() fails for a folder that does not exist yet, so on a first run the override is used
  // as given and the folder is created from that.
  auto canonical = std::filesystem::canonical(*data_dir_override, ec);
  return ec ? *data_dir_override : canonical;
}

std::filesystem::path set_aside_path(const std::filesystem::path& config_path,
                                     std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The stamp takes 16 characters and a NUL, as in 20261214T083457Z, so it fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto result = config_path;
  result += kSetAsideInfix;
  result += stamp;
  return result;
}

// The paths build on one another (data_dir_, then server_dir_, then server_jar_), and members
// initialise in declaration order, so keep that order in the header. An empty clock means the
// system clock.
ConfigStore::ConfigStore(std::filesystem::path data_dir, ServerConfig config, bool set_aside_before_save,
                         WallClock clock)
    : data_dir_(std::move(data_dir)),
      config_path_(data_dir_ / kConfigFileName),
      mods_dir_(data_dir_ / kModsFolderName),
      server_dir_(data_dir_ / kServerFolderName),
      bom_path_(data_dir_ / "bom.json"),
      server_jar_(server_dir_ / "server.jar"),
      server_properties_(server_dir_ / "server.properties"),
      signing_key_path_(data_dir_ / "server_signing.key"),
      config_(std::move(config)),
      set_aside_before_save_(set_aside_before_save),
      clock_(clock ? std::move(clock) : WallClock(system_now)) {}

ServerConfig ConfigStore::current_server_config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::expected<void, std::string> ConfigStore::update_server_config(
    const std::function<void(ServerConfig&)>& change) {
  // `change` runs with this lock held: it may read the store, but calling an updating method from
  // it would lock the same mutex twice.
  std::lock_guard save_lock(save_mutex_);
  ServerConfig next = current_server_config();
  change(next);
  if (auto saved = save_locked(next); !saved) return saved;
  std::lock_guard lock(config_mutex_);
  config_ = std::move(next);
  return {};
}

std::expected<void, std::string> ConfigStore::replace_and_save(ServerConfig config) {
  // Capturing by reference is fine because the callback runs before update_server_config returns.
  return update_server_config([&config](ServerConfig& held) { held = std::move(config); });
}

void ConfigStore::replace_server_config(ServerConfig config) {
  // Taken although nothing is saved: otherwise a swap during another thread's save would be
  // overwritten when that save publishes its older copy.
  std::lock_guard save_lock(save_mutex_);
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

std::expected<void, std::string> ConfigStore::save_locked(const ServerConfig& config) {
  if (set_aside_before_save_) {
    if (auto moved = set_aside_unusable_file(); !moved) return moved;
    // Cleared only once the move worked, so a failed move is tried again at the next save. Left
    // set, it would make later saves move good files aside.
    set_aside_before_save_ = false;
  }
  return save_server_config(config_path_, config);
}

std::expected<void, std::string> ConfigStore::set_aside_unusable_file() {
  const auto first_choice = set_aside_path(config_path_, clock_());
  auto target = first_choice;
  for (int attempt = 1; entry_exists(target) && attempt < kSetAsideAttempts; ++attempt) {
    // Starts again from first_choice, so the endings run -1, -2, -3 and do not pile up as -1-2-3.
    target = first_choice;
    target += fmt::format("-{}", attempt);
  }
  if (std::rename(config_path_.c_str(), target.c_str()) != 0) {
    // errno is read at once, before another call can change it.
    const std::error_code ec(errno, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return {};  // gone meanwhile: nothing to keep
    return std::unexpected(fmt::format("Could not move the unusable {} aside to {}: {}", config_path_.string(),
                                       target.string(), ec.message()));
  }
  core::log::logger(kLogTarget)->warn("Moved the unusable {} aside to {}", config_path_.string(), target.string());
  return {};
}

std::expected<std::shared_ptr<ConfigStore>, std::string> load_server_config(
    const std::optional<std::filesystem::path>& data_dir_override, WallClock clock) {
  const auto data_dir = resolve_data_dir(data_dir_override);
  // Must come before the subfolders: create_folders would otherwise make the data directory as a
  // missing parent, with the usual mode instead of 0700.
  if (auto made = create_private_folder(data_dir); !made) return std::unexpected(std::move(made.error()));
  for (std::string_view sub : {kModsFolderName, kServerFolderName}) {
    if (auto made = create_folders(data_dir / sub); !made) return std::unexpected(std::move(made.error()));
  }
  const auto config_path = data_dir / kConfigFileName;
  const auto logger = core::log::logger(kLogTarget);

  if (!entry_exists(config_path)) {
    ServerConfig defaults = default_server_config();
    if (auto written = write_config_file(config_path, defaults); !written) {
      // Not fatal: the server runs on the defaults, and the next save tries the file again.
      logger->warn("Could not write default config: {}", written.error().message());
    }
    return std::make_shared<ConfigStore>(data_dir, std::move(defaults), false, std::move(clock));
  }
  auto loaded = read_config_file(config_path);
  if (loaded) return std::make_shared<ConfigStore>(data_dir, std::move(*loaded), false, std::move(clock));
  logger->warn("Could not parse {}, falling back to defaults: {}", config_path.string(), loaded.error());
  // The flag is true here alone: the user's file stays in place until a save needs its name.
  return std::make_shared<ConfigStore>(data_dir, default_server_config(), true, std::move(clock));
}

}  // namespace dravik::server::config

#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/config/server_config.hpp"

namespace dravik::server::config {

class ServerSigningKey;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Filled once by load_signing_key, under its own lock.
struct SigningKeyCache {
  std::mutex mutex;
  std::shared_ptr<const ServerSigningKey> key;
};

// The one holder of the data directory, the paths derived from it and the
// global configuration. Readers take whole copies; changes go through
// update_server_config / replace_and_save, which save before they publish.
class ConfigStore {
 public:
  // `set_aside_before_save`: config.json could not be used at load, so the
  // first save moves it aside instead of overwriting the user's file.
  ConfigStore(std::filesystem::path data_dir, ServerConfig config, bool set_aside_before_save,
              WallClock clock = {});
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& mods_dir() const { return mods_dir_; }
  const std::filesystem::path& server_dir() const { return server_dir_; }
  const std::filesystem::path& bom_path() const { return bom_path_; }
  const std::filesystem::path& server_jar() const { return server_jar_; }
  const std::filesystem::path& server_properties() const { return server_properties_; }
  const std::filesystem::path& signing_key_path() const { return signing_key_path_; }

  // A copy of the record, taken under the lock.
  ServerConfig current_server_config() const;

  // Applies `change` to a copy of the record, writes config.json and only
  // then publishes the copy. Changes are serialised, so the file and memory
  // always end up holding the same, latest record; a failed save leaves
  // memory unchanged and returns the error.
  std::expected<void, std::string> update_server_config(const std::function<void(ServerConfig&)>& change);
  std::expected<void, std::string> replace_and_save(ServerConfig config);

  // Swaps the record in memory without saving.
  void replace_server_config(ServerConfig config);

  SigningKeyCache& signing_key_cache() const { return signing_key_cache_; }

 private:
  // Call with save_mutex_ held.
  std::expected<void, std::string> save_locked(const ServerConfig& config);
  std::expected<void, std::string> set_aside_unusable_file();

  const std::filesystem::path data_dir_;
  const std::filesystem::path config_path_;
  const std::filesystem::path mods_dir_;
  const std::filesystem::path server_dir_;
  const std::filesystem::path bom_path_;
  const std::filesystem::path server_jar_;
  const std::filesystem::path server_properties_;
  const std::filesystem::path signing_key_path_;

  mutable std::mutex config_mutex_;
  ServerConfig config_;

  // Held across a whole change-and-save; never taken while config_mutex_ is held.
  std::mutex save_mutex_;
  bool set_aside_before_save_;
  WallClock clock_;

  mutable SigningKeyCache signing_key_cache_;
};

// Resolves the data directory (the override's canonical form, or
// "server-data" in the working folder), creates it (mode 0700) with mods/ and
// server/, and reads config.json. A missing file is written with the
// defaults; an unusable one (unreadable, not a ServerConfig, ports outside
// 1-65535) is logged and replaced by the defaults in memory only. Error: the
// folder that could not be created.
std::expected<std::shared_ptr<ConfigStore>, std::string> load_server_config(
    const std::optional<std::filesystem::path>& data_dir_override, WallClock clock = {});

// The data directory load_server_config uses for `data_dir_override`.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir_override);

// "config.json.corrupt-20261214T083457Z": where an unusable file is moved.
std::filesystem::path set_aside_path(const std::filesystem::path& config_path,
                                     std::chrono::system_clock::time_point now);

}  // namespace dravik::server::config

#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/net/http_options.hpp"
#include "server/installer/java_search.hpp"
#include "core/concurrency/job_thread.hpp"
#include "server/process/server_installer.hpp"

namespace dravik::server::installer {

struct InstallerSettings {
  // Every request: timeouts, low-speed abort, proxy and CA bundle.
  core::net::HttpClientOptions http{};
  JavaSearch java{};
  // An installer run longer than this is killed (exit code -1).
  std::chrono::milliseconds installer_limit{std::chrono::seconds(900)};
  std::chrono::milliseconds installer_poll{50};
};

// Installs vanilla, Fabric, Quilt, Forge and NeoForge servers from their
// public hosts: skips a folder that already holds the requested software,
// otherwise cleans the old binaries and installs by the loader's route,
// then writes the installed-state marker. Installs into one folder wait for
// each other; different folders install side by side. Whoever holds a
// folder first after a panel was killed sets aside what its installs left,
// which a thread of the installer's own then removes.
class UpstreamInstaller final : public process::ServerInstaller {
 public:
  explicit UpstreamInstaller(InstallerSettings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> install_server(const std::filesystem::path& server_dir,
                                                  const std::filesystem::path& server_jar,
                                                  const std::filesystem::path& installers_cache_dir,
                                                  std::string_view minecraft_version,
                                                  const core::model::ModLoaderInfo& loader,
                                                  const process::CancelCheck& cancelled,
                                                  const process::InstallProgress& progress = {}) override;
  void clear_leftovers(const std::filesystem::path& server_dir) override;
  void stop_clearing() override;
  std::uint8_t required_java_major(std::string_view minecraft_version) const override;
  std::filesystem::path find_java_executable(std::uint8_t java_major) const override;

 private:
  std::shared_ptr<std::timed_mutex> folder_lock(const std::filesystem::path& server_dir);
  // Sets aside what killed installs left beside `server_dir` and queues its
  // removal; the caller holds the folder's install lock.
  void clear_leftovers_locked(const std::filesystem::path& server_dir);

  InstallerSettings settings_;
  std::mutex locks_mutex_;
  std::map<std::string, std::weak_ptr<std::timed_mutex>> locks_;
  // Removes what clear_leftovers_locked set aside, a folder at a time. Last:
  // stopped and joined before the rest goes.
  core::concurrency::JobThread leftovers_;
};

}  // namespace dravik::server::installer

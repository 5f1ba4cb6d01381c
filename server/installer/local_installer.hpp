#pragma once

#include <filesystem>

#include "server/config/environment.hpp"
#include "server/process/server_installer.hpp"

namespace dravik::server::installer {

// The installer of this build: it downloads nothing, so a server starts only
// when its software is already in place (server.jar, or a loader's argument
// file under libraries/). Java comes from TOVRIN_JAVA_HOME, then JAVA_HOME,
// then PATH.
class LocalServerInstaller final : public process::ServerInstaller {
 public:
  explicit LocalServerInstaller(config::EnvLookup env = config::read_process_env) : env_(std::move(env)) {}

  std::expected<void, std::string> install_server(const std::filesystem::path& server_dir,
                                                  const std::filesystem::path& server_jar,
                                                  const std::filesystem::path& installers_cache_dir,
                                                  std::string_view minecraft_version,
                                                  const core::model::ModLoaderInfo& loader) override;
  std::uint8_t required_java_major(std::string_view minecraft_version) const override;
  std::filesystem::path find_java_executable(std::uint8_t java_major) const override;

 private:
  config::EnvLookup env_;
};

// The Java major version a game version needs: 21 from 1.20.5, 17 from 1.18,
// 16 for 1.17, else 8. Snapshots and unknown texts get the newest.
std::uint8_t java_major_for(std::string_view minecraft_version);

}  // namespace dravik::server::installer

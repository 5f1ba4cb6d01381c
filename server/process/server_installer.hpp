#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/model/mod_loader_info.hpp"

namespace dravik::server::process {

// True once the start that asked for the installation was cancelled (a stop,
// the shutdown's included); the installer then gives up between steps and
// kills an installer it runs.
using CancelCheck = std::function<bool()>;
// Told each step of an installation that really installs (nothing on the
// skip path), in plain words, so a start can show its progress.
using InstallProgress = std::function<void(std::string_view note)>;

// What a launch needs of the server installation: the software in place and
// a Java runtime to run it. The installation step implements it; tests use a
// fake pointing at the fake game server's Java home. Thread-safe.
class ServerInstaller {
 public:
  virtual ~ServerInstaller() = default;

  // Makes `server_dir` hold `minecraft_version` with `loader` (nothing to do
  // when it already does). Blocking. The error is the sentence a failed start
  // reports; installs into one folder are serialised.
  virtual std::expected<void, std::string> install_server(const std::filesystem::path& server_dir,
                                                          const std::filesystem::path& server_jar,
                                                          const std::filesystem::path& installers_cache_dir,
                                                          std::string_view minecraft_version,
                                                          const core::model::ModLoaderInfo& loader,
                                                          const CancelCheck& cancelled,
                                                          const InstallProgress& progress = {}) = 0;
  // Has what installs into `server_dir` killed midway left removed, unless
  // an install into it is under way (which does so itself first). It never
  // waits for an install nor for the removal, which goes on in the
  // background. An installer that leaves nothing has nothing to do.
  virtual void clear_leftovers(const std::filesystem::path& server_dir) { (void)server_dir; }
  // Stops the removals clear_leftovers and installs started (at shutdown);
  // what is left is taken up at the next start. Returns once they ended.
  virtual void stop_clearing() {}
  // The Java major version the game version needs (8, 17, 21, ...).
  virtual std::uint8_t required_java_major(std::string_view minecraft_version) const = 0;
  // The java program to run; the bare name "java" (searched on PATH) at worst.
  virtual std::filesystem::path find_java_executable(std::uint8_t java_major) const = 0;
};

}  // namespace dravik::server::process

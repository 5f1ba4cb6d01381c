#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/mod_loader_info.hpp"
#include "server/process/server_installer.hpp"

namespace dravik::server::services::preview {

// The engine's JVM options come first; the instance's own javaArgs are never used.
struct EngineCommand {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> args;

  friend bool operator==(const EngineCommand&, const EngineCommand&) = default;
};

// The command that runs the engine in work_dir, or none when no server jar
// or loader launcher is found in work_dir or server_root.
std::optional<EngineCommand> build_engine_command(const process::ServerInstaller& installer,
                                                  const std::filesystem::path& server_root,
                                                  const std::filesystem::path& work_dir,
                                                  std::string_view minecraft_version,
                                                  const std::optional<core::model::ModLoaderInfo>& loader);

inline constexpr std::uint16_t kFallbackEnginePort = 29999;

// A port the system just handed out on 127.0.0.1 (29999 when none could be
// had). Not reserved: the engine binds it a moment later.
std::uint16_t find_free_local_port();

}  // namespace dravik::server::services::preview

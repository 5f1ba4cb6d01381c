#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "server/process/server_installer.hpp"

namespace dravik::server::installer {

inline constexpr std::string_view kInstallCancelled = "The installation was cancelled because the server is being stopped.";

// One installer command (Quilt, Forge, NeoForge) and what bounds it.
struct InstallerRun {
  std::vector<std::string> command{};  // the program first; never empty
  std::filesystem::path working_dir{};
  std::chrono::milliseconds limit{std::chrono::seconds(900)};
  process::CancelCheck cancelled{};
  // How often the wait looks at `cancelled`, and how long output may still
  // drain once the installer ended.
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds output_drain{2000};
};

// Runs the installer with the servers' filtered environment and nothing on
// its input, logging each output line ("[Installer Output] ..."), lossily
// decoded so a bad byte never stalls it. Its exit code; -1 when a signal
// ended it or it passed its limit (then it is killed and reaped). A cancel
// kills and reaps it and answers kInstallCancelled; a failed start answers
// the system's text.
std::expected<int, std::string> run_installer_process(const InstallerRun& run);

}  // namespace dravik::server::installer

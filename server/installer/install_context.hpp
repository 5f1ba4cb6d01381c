#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/net/http_options.hpp"
#include "server/process/server_installer.hpp"

namespace dravik::server::installer {

// What every step of one installation shares.
struct InstallContext {
  core::net::HttpClientOptions http{};
  process::CancelCheck cancelled{};
  process::InstallProgress progress{};
  // The Java to run an installer with, for a game version.
  std::function<std::filesystem::path(std::string_view minecraft_version)> java_for{};
  std::chrono::milliseconds installer_limit{std::chrono::seconds(900)};
  std::chrono::milliseconds installer_poll{50};
  // Called once, right before the route's first write (into the install's
  // own folder, whose output then replaces the server's binaries); its
  // error ends the install before anything is written.
  std::function<std::expected<void, std::string>()> begin_writing{};
};

using InstallResult = std::expected<void, std::string>;

// Tells the progress listener, if any, what the installation does now.
void report(const InstallContext& context, const std::string& note);

// "12.3 MB": a download's size as the progress notes show it.
std::string size_text(std::uint64_t bytes);

// Runs the context's begin_writing, when it has one.
InstallResult begin_writing(const InstallContext& context);

// kInstallCancelled once the start was cancelled; checked between steps.
InstallResult check_not_cancelled(const InstallContext& context);

// "{what} '{text}' is not a valid version" unless the text passes the
// version rule; run before a version reaches a URL or a path.
InstallResult check_version(std::string_view what, std::string_view text);

}  // namespace dravik::server::installer

/*
 * Ties the steps of a self-update together: check looks for a newer release, stage downloads and
 * unpacks it, and install puts it in place of the executable. Each step creates what it needs from
 * options_. try_begin_apply hands out a slot that keeps a second apply from starting until the
 * slot is destroyed.
 */
#include "server/updater/updater.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/net/http_client.hpp"
#include "server/updater/executable_swap.hpp"

namespace dravik::server::updater {

ApplySlot::~ApplySlot() {
  // A slot without a flag has nothing to release.
  if (busy_) busy_->store(false);
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

// The path starts with "/", so base_url must not end with one.
std::string Updater::manifest_url() const { return options_.base_url + std::string(kManifestPath); }

std::expected<std::optional<ServerUpdateManifest>, std::string> Updater::check() const {
  // Nothing answers at the placeholder: not even a name lookup leaves the machine.
  if (names_placeholder_update_host(options_.base_url)) return std::nullopt;
  const core::net::HttpClient client(options_.client);
  return fetch_update_manifest(client, manifest_url());
}

std::expected<StagedRelease, std::string> Updater::stage(const ServerUpdateManifest& manifest) const {
  const core::net::HttpClient client(options_.client);
  const std::filesystem::path folder =
      options_.temporary_folder.empty() ? default_temporary_folder() : options_.temporary_folder;
  return stage_release(client, manifest, folder);
}

// The release is taken by value, so its staging folder is deleted when this call ends, whether the
// swap worked or not.
std::expected<std::filesystem::path, std::string> Updater::install(StagedRelease staged) const {
  auto executable = options_.executable.empty() ? running_executable() : options_.executable;
  if (!executable) return std::unexpected(fmt::format("Failed to swap executable: {}", executable.error()));
  auto replaced = replace_executable(staged.executable(), *executable);
  if (!replaced) return std::unexpected(fmt::format("Failed to swap executable: {}", replaced.error()));
  core::log::logger("dravik_server::updater")->info("Server binary updated to v{}.", staged.version());
  return replaced;
}

std::optional<ApplySlot> Updater::try_begin_apply() {
  bool expected = false;
  // Test and set are one atomic step: of two simultaneous callers, one changes false to true and
  // the other gets none.
  if (!applying_->compare_exchange_strong(expected, true)) return std::nullopt;
  return ApplySlot(applying_);
}

}  // namespace dravik::server::updater

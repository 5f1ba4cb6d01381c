#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/net/http_options.hpp"
#include "server/updater/manifest_fetch.hpp"
#include "server/updater/staged_release.hpp"

namespace dravik::server::updater {

inline constexpr std::string_view kApplyInProgressMessage = "An update is already being applied";

struct UpdaterOptions {
  std::string base_url = std::string(kUpdateBaseUrl);  // the manifest path is appended
  core::net::HttpClientOptions client = update_client_options();
  std::filesystem::path temporary_folder{};  // empty: default_temporary_folder() at each apply
  std::filesystem::path executable{};        // empty: the running executable at each apply
};

// Held while an apply runs; dropping it lets the next apply begin, keep()
// holds the slot for good (the process is about to be replaced).
class ApplySlot {
 public:
  explicit ApplySlot(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  ~ApplySlot();
  ApplySlot(ApplySlot&& other) noexcept : busy_(std::move(other.busy_)) {}
  ApplySlot& operator=(ApplySlot&&) = delete;
  ApplySlot(const ApplySlot&) = delete;
  ApplySlot& operator=(const ApplySlot&) = delete;
  void keep() { busy_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

// The self-update: checking for a newer release and installing it. Every
// call builds a fresh HTTP client from the options; all calls block (run
// them on a worker). Errors are the sentences the endpoints answer with.
class Updater {
 public:
  explicit Updater(UpdaterOptions options = {});

  std::string manifest_url() const;
  // None: no newer release.
  std::expected<std::optional<ServerUpdateManifest>, std::string> check() const;
  // Download, digest and extraction; nothing outside the staging folder changes.
  std::expected<StagedRelease, std::string> stage(const ServerUpdateManifest& manifest) const;
  // Swaps the staged executable in and returns the path replaced ("Failed
  // to swap executable: {}" on failure); the staging folder goes away.
  std::expected<std::filesystem::path, std::string> install(StagedRelease staged) const;
  // None while another apply holds the slot.
  std::optional<ApplySlot> try_begin_apply();

 private:
  UpdaterOptions options_;
  std::shared_ptr<std::atomic<bool>> applying_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dravik::server::updater

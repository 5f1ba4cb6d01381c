/*
 * Renames an unusable file to a timestamped name beside which numbered variants serve as
 * fallbacks, and reports the name that worked or the last error.
 */
#include "server/services/file_helpers/corrupt_set_aside.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs/rename_no_replace.hpp"
#include "server/config/config_store.hpp"

namespace dravik::server::services {
namespace {

constexpr int kSuffixAttempts = 100;

}  // namespace

std::expected<std::filesystem::path, std::string> set_aside_corrupt_file(const std::filesystem::path& path,
                                                                         std::chrono::system_clock::time_point now) {
  const auto first_choice = config::set_aside_path(path, now);
  auto target = first_choice;
  std::error_code error;
  for (int attempt = 0; attempt < kSuffixAttempts; ++attempt) {
    if (attempt > 0) {
      // Starts again from the plain name, so the third attempt ends in "-2" and not "-1-2".
      target = first_choice;
      target += fmt::format("-{}", attempt);
    }
    error = core::fs::rename_no_replace(path, target);
    if (!error) return target;
    // Only a taken name is worth another try; other errors would not go away with a new suffix.
    if (error != std::errc::file_exists) break;
  }
  // The sentence may reach a client: the file's name only, no host path.
  return std::unexpected(fmt::format("Could not move {} aside to {}: {}", path.filename().string(),
                                     target.filename().string(), error.message()));
}

}  // namespace dravik::server::services

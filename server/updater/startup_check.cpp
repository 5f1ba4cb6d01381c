/*
 * Turns each outcome of Updater::check into one log line: an error stays at debug level, a newer
 * release is named with both versions, and an empty result, which the placeholder host also gives,
 * counts as up to date.
 */
#include "server/updater/startup_check.hpp"

#include "core/log/logging.hpp"

namespace dravik::server::updater {

void run_startup_update_check(const Updater& updater) {
  auto log = core::log::logger("dravik_server::updater");
  auto outcome = updater.check();
  if (!outcome) {
    log->debug("Server update check skipped/failed: {}", outcome.error());
  } else if (*outcome) {
    log->info("New Dravik Server release available: v{} (running v{}). Update via System Stats in the web dashboard.",
              (*outcome)->version, kCurrentVersion);
  } else {
    log->info("Dravik Server is up to date (v{}).", kCurrentVersion);
  }
}

}  // namespace dravik::server::updater

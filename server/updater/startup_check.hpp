#pragma once

#include "server/updater/updater.hpp"

namespace dravik::server::updater {

// The one check at start-up, without delay or retry: one info line for a
// newer release or for being up to date, a debug line for a failure. Blocks
// for up to the request timeout; start-up runs it on a worker and does not
// wait for it.
void run_startup_update_check(const Updater& updater);

}  // namespace dravik::server::updater

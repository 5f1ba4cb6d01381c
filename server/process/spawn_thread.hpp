#pragma once

#include <functional>

namespace dravik::server::process {

// The panel's one thread for forking children. A child's parent-death
// signal fires when the thread that forked it ends, not the process, so
// children are forked only on this thread, which is started on first use
// and lives as long as the panel.
//
// Queues `job` there; false when the thread cannot be started. Jobs run one
// at a time, in order.
bool post_to_spawn_thread(std::function<void()> job);

}  // namespace dravik::server::process

#include "server/startup/serving.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "server/auth/session_cleanup.hpp"
#include "server/process/legacy_server.hpp"
#include "server/process/loopback_port.hpp"
#include "server/services/preview_session/warm_session_manager.hpp"
#include "server/startup/background_tasks.hpp"
#include "server/startup/game_ports.hpp"
#include "server/startup/install_leftover_sweep.hpp"
#include "server/updater/executable_swap.hpp"
#include "server/updater/staged_release.hpp"
#include "server/updater/startup_check.hpp"
#include "server/web/app.hpp"
#include "server/net/cloud_mode.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/server_control.hpp"

namespace dravik::server::startup {

namespace asio = boost::asio;

namespace {

// Session records, cutoffs and limiter windows that ran out; the session
// purge may rewrite the revocations file, so the pass runs on a worker.
std::shared_ptr<runtime::PeriodicTask> spawn_cleanup(const asio::any_io_executor& executor, const AppState& state) {
  auth::CleanupTargets targets;
  targets.sessions = state.sessions;
  targets.login_limiter = state.login_limiter;
  targets.wake_limiter = state.wake_limiter;
  if (state.join_tickets) {
    targets.purge_join_tickets = [tickets = state.join_tickets](auth::MonotonicTime now) { tickets->purge(now); };
  }
  std::weak_ptr<core::concurrency::WorkerPool> workers = state.workers;
  return runtime::PeriodicTask::spawn(executor, auth::kCleanupPeriod, [targets, workers] {
    auto pool = workers.lock();
    if (!pool) return;
    (void)pool->submit([targets] { auth::run_cleanup_pass(targets, auth::cleanup_time_now(*auth::system_clock())); });
  });
}

// The one update check of a start, not waited for.
void spawn_update_check(const AppState& state, const std::string& update_base_url) {
  (void)state.workers->submit([options = updater::update_client_options(state.outgoing_options), update_base_url] {
    updater::run_startup_update_check(
        updater::Updater(updater::UpdaterOptions{.base_url = update_base_url, .client = options}));
  });
}

// Instances marked for it start on their own tasks; the legacy server's
// boot start is waited for (installation included), as the ready line comes
// after it.
void start_servers_at_boot(const AppState& state) {
  auto log = core::log::logger("dravik_server");
  for (const auto& instance : state.instances->list_instances()) {
    if (!instance.auto_start) continue;
    log->info("Auto-starting instance '{}' ({}) on wrapper boot...", instance.name, instance.id);
    auto started = state.workers->submit(
        [lifecycle = state.lifecycle, id = instance.id] { instance::autostart_instance_task(lifecycle, id); });
    if (!started) {
      log->error("Auto-start failed for instance {}: {}", instance.id, core::concurrency::describe(started.error()));
    }
  }
  process::start_legacy_at_boot(*state.process, state.config->current_server_config(), state.lifecycle->services());
}

// Warm engines are stopped first (one of them may be generating in an
// instance's own folder, whose settings come back when it ends); the
// one-shot engines hold no player's world: they are killed, not stopped.
asio::awaitable<void> stop_engines_and_servers(const AppState& state) {
  // Named, not temporaries in the co_await: g++ 12 destroys such a
  // temporary twice, and a shared handle then loses a count.
  const auto warm = std::dynamic_pointer_cast<services::preview_session::WarmSessionManager>(state.preview_sessions);
  if (warm) {
    auto end_warm = [warm] {
      warm->end_all();
      return true;
    };
    auto ended = co_await web::routing::run_blocking(*state.workers, std::move(end_warm));
    if (!ended) warm->end_all();
  }
  if (state.engines) state.engines->kill_all();
  co_await web::stop_every_server(state);
}

}  // namespace

std::expected<std::shared_ptr<Serving>, std::string> start_serving(
    const asio::any_io_executor& executor, const AppState& state, multiplexer::LoopSource connection_loops,
    const std::string& update_base_url) {
  auto log = core::log::logger("dravik_server");
  auto serving = std::make_shared<Serving>();
  serving->gate = state.shutdown_gate;
  // Before anything can start a server, so the sweep is on the pool ahead
  // of the boot starts.
  sweep_install_leftovers(state);
  serving->stop_leftover_removal = [installer = state.lifecycle->services().installer,
                                    deleted = sweep_deleted_instances(state)] {
    if (installer) installer->stop_clearing();
    deleted->stop();
  };
  start_background_tasks(executor, state, *serving);

  std::weak_ptr<Serving> weak = serving;
  web::AppRouterHooks hooks;
  hooks.update_base_url = update_base_url;
  hooks.stop_all_instances = [state]() { return web::stop_every_server(state); };
  hooks.orderly_shutdown = [weak]() -> asio::awaitable<void> {
    if (auto held = weak.lock()) co_await shut_down(*held);
  };
  auto router = web::build_router(state, std::move(hooks));
  if (!router) return std::unexpected(fmt::format("Could not build the router: {}", router.error()));

  auto config = state.config->current_server_config();
  auto admin_port = static_cast<std::uint16_t>(config.web_port);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), admin_port);
  auto acceptor = web::http::bind_listener(executor, endpoint);
  if (!acceptor) {
    return std::unexpected(fmt::format("Could not bind the admin listener on 127.0.0.1:{}: {}",
                                       config.web_port, acceptor.error().message()));
  }
  log->info("Admin web server listening on 127.0.0.1:{}", config.web_port);
  if (!net::cloud_mode_enabled(config.cloud.enabled)) {
    log->info("Open the admin page at http://127.0.0.1:{}/ on this host", config.web_port);
  }

  serving->admin = std::make_shared<web::http::HttpServer>(executor, std::move(*acceptor), (*router)->service(),
                                                     web::http::ListenerLimits{}, serving->relay_ports);
  if (connection_loops) serving->admin->spread_connections(connection_loops);
  serving->admin->start();
  // New instances pass over the internal ports other programs on this host
  // hold, as the multiplexer's binder makes them pass over held external ones.
  state.instances->set_internal_port_probe(process::loopback_port_held);
  auto game_context = multiplexer_context(state, serving->relay_ports);
  game_context.listener_loops = std::move(connection_loops);
  serving->multiplexer = start_multiplexer(executor, state, std::move(game_context));

  serving->stop_servers = [state]() { return stop_engines_and_servers(state); };

  start_servers_at_boot(state);
  serving->cleanup = spawn_cleanup(executor, state);

  // A self-update killed in its swap leaves its copy beside the executable.
  if (auto executable = updater::running_executable()) {
    if (const auto removed = updater::remove_stale_swap_copies(*executable); removed > 0) {
      log->info("Removed {} unfinished copy(ies) of an update beside {}", removed, executable->string());
    }
  }
  const auto temporary_folder = updater::default_temporary_folder();
  if (const auto removed = updater::remove_abandoned_stagings(temporary_folder); removed > 0) {
    log->info("Removed {} abandoned update download(s) from {}", removed, temporary_folder.string());
  }

  config = state.config->current_server_config();
  log->info("Server manager ready. Public port: {}, data dir: {}", config.public_port,
            state.config->data_dir().string());
  spawn_update_check(state, update_base_url);
  return serving;
}

asio::awaitable<void> shut_down(Serving& serving) {
  if (serving.finished.exchange(true)) co_return;
  core::log::logger("dravik_server")->info("Shutting down...");
  // No scheduled backup or idle stop begins once the shutdown has (a pass
  // already running finishes on its worker).
  if (serving.backup_scheduler) serving.backup_scheduler->stop();
  if (serving.idle_shutdown) serving.idle_shutdown->stop();
  if (serving.import_staging_cleanup) serving.import_staging_cleanup->stop();
  if (serving.warm_reaper) serving.warm_reaper->stop();
  if (serving.cleanup) serving.cleanup->stop();
  if (serving.admin) serving.admin->stop();
  if (serving.multiplexer) serving.multiplexer->stop();
  if (serving.gate) serving.gate->close();
  if (serving.stop_servers) co_await serving.stop_servers();
  // Only after the servers: a removal caught in a file system that stopped
  // answering holds neither their stop nor, past a bounded wait, the exit.
  if (serving.stop_leftover_removal) serving.stop_leftover_removal();
}

}  // namespace dravik::server::startup

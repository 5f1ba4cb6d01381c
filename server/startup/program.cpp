#include "server/startup/program.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/environment_settings.hpp"
#include "core/log/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/shutdown_signal.hpp"
#include "server/startup/build_state.hpp"
#include "server/startup/dotenv.hpp"
#include "server/startup/open_files_limit.hpp"
#include "server/startup/serving.hpp"
#include "server/startup/startup_flags.hpp"
#include "server/startup/worker_pools.hpp"

namespace dravik::server::startup {

namespace asio = boost::asio;

namespace {

// How long the shutdown waits, once the servers have stopped and no backup
// or restore is under way, for the rest of the work on the worker pools (a
// request caught in a file system that stopped answering, say). A backup or
// restore is waited for however long it runs: neither can hang there, and
// dropping one would drop what a user asked for. What the wait leaves is what
// a killed panel leaves: the start-up clears the panel's temporaries, staged
// installs and interrupted restores.
constexpr std::chrono::seconds kBackgroundWorkLimit{15};

void print_error(const std::string& description) { fmt::print(stderr, "Error: {}\n", description); }

// The pools did not end in time: their jobs may still post to the event
// loops, which must not be destroyed under them, so the process ends here,
// with a status that says work was left.
[[noreturn]] void end_without_background_work(const AppState& state) {
  const auto held = operations_under_way(state);
  core::log::logger("dravik_server")
      ->error("Background work was still running {} s after the servers stopped and the last backup or restore "
              "ended ({}); ending without it, as a killed panel would",
              kBackgroundWorkLimit.count(),
              held.empty() ? std::string("a request or job on the worker pools") : fmt::format("{}", fmt::join(held, ", ")));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void fatal(std::string_view what) {
  fmt::print(stderr, "fatal: {}\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// The start-up task: builds the state, serves, waits for a signal and shuts
// down. A signal that arrives while start-up is still running is honoured as
// soon as it is done.
asio::awaitable<int> run_panel(runtime::Runtime& rt, runtime::ShutdownSignal& signal, const ProgramSeams& seams) {
  auto built = build_app_state(config::read_process_env);
  if (!built) {
    print_error(built.error());
    co_return 1;
  }
  auto serving =
      start_serving(rt.executor(), built->state, [&rt] { return rt.connection_loop(); }, seams.update_base_url);
  if (!serving) {
    print_error(serving.error());
    const bool drained = co_await drain_worker_pools(built->state, kBackgroundWorkLimit, {});
    if (!drained) end_without_background_work(built->state);
    co_return 1;
  }
  co_await signal.wait();
  co_await shut_down(**serving);
  // Before the loops go: the jobs still on the pools post their results to them.
  const auto waited_for_whole = [state = built->state] { return backup_or_restore_under_way(state); };
  const bool drained = co_await drain_worker_pools(built->state, kBackgroundWorkLimit, waited_for_whole);
  if (!drained) end_without_background_work(built->state);
  co_return 0;
}

void set_up_logging(const std::vector<std::string>& dotenv_warnings) {
  auto report = core::log::setup(core::log::settings_from_environment());
  if (!report) fatal(fmt::format("could not set up logging: {}", report.error()));
  auto log = core::log::logger("dravik_server");
  if (report->override_rejection) {
    log->warn("Ignoring {}: {}", core::log::kFilterVariable, *report->override_rejection);
  }
  for (const auto& warning : dotenv_warnings) log->warn("{}", warning);
}

}  // namespace

int run_program(int argc, char** argv, const ProgramSeams& seams) {
  // Signals are watched before anything else happens, so Ctrl-C or SIGTERM
  // during start-up leads into the orderly shutdown instead of a kill.
  runtime::Runtime rt(runtime::default_thread_count(), runtime::default_thread_count());
  runtime::ShutdownSignal signal(rt.executor());

  std::vector<std::string> dotenv_warnings;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv(cwd, [&](const std::string& w) { dotenv_warnings.push_back(w); });

  std::vector<std::string_view> args(argv, argv + argc);
  if (auto status = answer_usage(args, std::cout, std::cerr)) return *status;
  if (auto status = answer_startup_flags(args, std::cout, std::cerr)) return *status;

  set_up_logging(dotenv_warnings);
  if (auto limit = raise_open_files_limit(); !limit) {
    core::log::logger("dravik_server")->warn("Could not raise the open-files limit: {}", limit.error());
  }

  return rt.run([&] { return run_panel(rt, signal, seams); },
                [](const char* what) { fatal(what); });
}

}  // namespace dravik::server::startup

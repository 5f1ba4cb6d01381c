/*
 * Carries one start of a server from the request to a running process. start_process claims the
 * manager's start, validates the settings, prepares the server folder, tests the port and then
 * hands over to either the native or the container launcher. The launcher marks the shared state
 * as running under its mutex and spawns tasks that share one RunContext and go on after the call
 * returns. A stop cancels through the start_cancelled flag, which is read between slow steps and
 * once more under the same lock that sets running, so no cancellation can slip in between.
 */
#include "server/process/process_start.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/model/jvm_args.hpp"
#include "server/process/allowed_environment.hpp"
#include "server/process/child_spawn.hpp"
#include "server/process/container_limits.hpp"
#include "server/process/container_log_queue.hpp"
#include "server/process/container_tasks.hpp"
#include "server/process/launch_command.hpp"
#include "server/process/legacy_server.hpp"
#include "server/process/log_target.hpp"
#include "server/process/loopback_port.hpp"
#include "server/process/mods_sync.hpp"
#include "server/process/network_properties.hpp"
#include "server/process/output_lines.hpp"
#include "server/process/process_supervisor.hpp"
#include "server/process/run_tasks.hpp"
#include "server/process/server_entry_refusal.hpp"
#include "server/process/tps_poller.hpp"

namespace dravik::server::process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModsFolder = "mods";
constexpr const char* kBomFile = "bom.json";
constexpr std::int32_t kMaxPort = 65535;
constexpr std::string_view kWrapperPrefix = "[wrapper] ";
constexpr std::string_view kColonInServerDir =
    "The server folder {} contains a ':', which a container cannot mount; move the panel's data folder to a path "
    "without one to run this server in a container.";

// Wraps a ready sentence as an error of kind Message, for refusals that have no system error code
// behind them.
std::unexpected<ProcessError> fail_message(std::string_view sentence) {
  return std::unexpected(ProcessError::message(std::string(sentence)));
}

// The legacy server runs a jar the operator puts in its folder as it is: a
// failed download says where one goes (a Forge or NeoForge folder needs its
// installer's files instead).
std::string install_failure_text(const LaunchSettings& settings, std::string error) {
  // Other instances get the error unchanged. For the legacy server, an error "Download failed"
  // gains its missing full stop first and becomes "Download failed. To run a server JAR of your
  // own, place it at ..." with the jar's path.
  if (settings.instance_id != kLegacyInstanceId) return error;
  const auto type = core::model::parse_loader_type(settings.loader.type);
  // A loader type that cannot be parsed is treated like Forge and NeoForge: the hint is left out,
  // because a lone jar may not be enough there.
  if (!type || *type == core::model::LoaderType::forge || *type == core::model::LoaderType::neoforge) return error;
  if (!error.ends_with('.')) error += '.';
  return fmt::format("{} To run a server JAR of your own, place it at {} and start again", error,
                     core::text::from_utf8_lossy(settings.server_jar.native()));
}

// Holds the manager's `starting` flag for the length of one start.
class StartClaim {
 public:
  explicit StartClaim(SharedProcessState& shared) : shared_(shared) {}
  // Runs on every way out of the start, failures included. The flag is cleared under the mutex,
  // and waiters are woken only after it is released, so they do not wake into a held lock.
  ~StartClaim() {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.state.starting = false;
    }
    shared_.changed.notify_all();
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

 private:
  SharedProcessState& shared_;
};

// Checks and sets the flags under one lock, so of two simultaneous starts just one gets through.
// On success the caller must clear `starting` again, which StartClaim does; on failure nothing was
// changed, so no StartClaim may be built.
std::expected<void, ProcessError> claim_start(SharedProcessState& shared, std::chrono::milliseconds stop_wait) {
  std::unique_lock lock(shared.mutex);
  // The wait gives up the mutex, so the stop can finish and clear `stopping` meanwhile. It returns
  // at the deadline too, which is why the flag is tested again below.
  shared.changed.wait_until(lock, Clock::now() + stop_wait, [&] { return !shared.state.stopping; });
  if (shared.state.stopping) return fail_message(kStillStopping);
  if (shared.state.running || shared.state.starting) return std::unexpected(ProcessError::already_running());
  shared.state.starting = true;
  // A cancellation left from an earlier start must not end this one. From here on, a true value
  // means a stop arrived during this start.
  shared.state.start_cancelled = false;
  return {};
}

bool start_cancelled(SharedProcessState& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.start_cancelled;
}

void set_installing(SharedProcessState& shared, bool installing) {
  std::lock_guard lock(shared.mutex);
  shared.state.installing = installing;
}

// Installs the server software; each step the installer reports (only a real
// installation reports any) marks the start as installing and reaches the
// console, and so does the reason of a failure.
std::expected<void, ProcessError> install_software(ProcessManager& manager, const ProcessServices& services) {
  // The installer gets two callbacks: one it can ask whether the start was cancelled, and one for
  // its progress notes. Both lock the state only briefly, so a stop can set its flag while the
  // installation goes on.
  auto& shared = *manager.state();
  const auto& settings = manager.settings();
  const auto& console = manager.console();
  auto installed = services.installer->install_server(
      settings.server_dir, settings.server_jar, settings.installers_cache_dir, settings.minecraft_version,
      settings.loader, [&shared] { return start_cancelled(shared); },
      [&shared, &console](std::string_view note) {
        set_installing(shared, true);
        console->push_line(fmt::format("{}{}", kWrapperPrefix, note));
      });
  // Cleared before the result is looked at, so success, failure and cancellation all leave the
  // flag false.
  set_installing(shared, false);
  // Tested ahead of the installer's own error: an installation broken off by a stop is reported as
  // a cancelled start, not as a failed download.
  if (start_cancelled(shared)) return fail_message(kStartCancelled);
  if (!installed) {
    const std::string reason = install_failure_text(settings, std::move(installed.error()));
    console->push_line(fmt::format("{}{}", kWrapperPrefix, reason));
    return fail_message(reason);
  }
  return {};
}

// A container still running from before (the panel restarted meanwhile) is
// taken over as it is by the start. Its server folder is in the container's
// hands then, so nothing is installed there on the host: an installer would
// load what the container can rewrite under it.
std::expected<bool, ProcessError> container_runs_already(ProcessManager& manager) {
  const auto& driver = manager.driver();
  // Without a driver the server is a local child process, so there is no container to take over.
  if (!driver) return false;
  auto running = driver->is_running(manager.settings().instance_id);
  // A driver that cannot answer ends the start. Taking the failure as "not running" would let an
  // installation begin in a folder that a live container may be using.
  if (!running) return std::unexpected(ProcessError::io_message(std::move(running.error())));
  if (*running) {
    core::log::logger(kLogTarget)
        ->info("The container of instance {} is already running: it is taken over without an installation",
               manager.settings().instance_id);
  }
  return *running;
}

// A port of 25565 gives " (public port 25565)"; zero or a negative number gives an empty string,
// so the console line ends after the internal port.
std::string port_suffix(std::int32_t external_port) {
  return external_port > 0 ? fmt::format(" (public port {})", external_port) : std::string();
}

// For "/data/a/mods" the manifest is "/data/a/bom.json"; a bare "mods" has no parent, so it is
// looked for inside that folder.
fs::path manifest_beside(const fs::path& mods_dir) {
  const fs::path parent = mods_dir.parent_path();
  return parent.empty() ? mods_dir / kBomFile : parent / kBomFile;
}

// Brings the server's own mods folder in line with the instance's, leaving out the mods the
// manifest marks as client-only.
std::expected<void, ProcessError> sync_mods(const LaunchSettings& settings) {
  const fs::path server_mods = settings.server_dir / kModsFolder;
  const auto client_only = read_client_only_mods(manifest_beside(settings.mods_dir));
  auto synced = sync_server_mods(settings.mods_dir, server_mods, client_only);
  if (!synced) {
    // Some error codes have a sentence that names the refused entry, which tells the operator more
    // than the system's text. The others are passed on as Io errors.
    if (auto refused = refused_entry_sentence(kModsFolder, synced.error())) return fail_message(*refused);
    return std::unexpected(ProcessError::io(synced.error()));
  }
  core::log::logger(kLogTarget)
      ->info("Synced {} mod(s) (excluded {} client-only) from {} to {}", *synced, client_only.size(),
             settings.mods_dir.string(), server_mods.string());
  return {};
}

// Under the folder's properties lock, so an edit that read the file before
// cannot write the forced lines away afterwards.
std::expected<void, ProcessError> force_properties(const LaunchSettings& settings, const ProcessServices& services,
                                                   ServerPlacement placement) {
  // Declared outside the block so that the lock is held until the function returns, which covers
  // the write at the end.
  std::optional<PropertiesLock> lock;
  if (services.properties_locks) {
    lock = services.properties_locks->lock(settings.server_dir);
    // An empty result means the lock was not obtained. The start is refused then, since the file
    // must not be written without it.
    if (!lock) return fail_message(kPropertiesBusyMessage);
  }
  return write_network_properties(settings.server_dir, settings.internal_port, placement);
}

// The checks every server passes at launch, whatever its record went through.
std::expected<std::string, ProcessError> checked_java_args(const LaunchSettings& settings) {
  // Later steps narrow this port to 16 bits. Without the check, 70000 would silently become 4464
  // there.
  if (settings.internal_port < 1 || settings.internal_port > kMaxPort) {
    return fail_message(fmt::format("The internal port {} is outside 1-65535.", settings.internal_port));
  }
  auto java_args = core::model::sanitize_java_args(settings.java_args, 0);
  if (!java_args) return fail_message(java_args.error().message);
  // Launchers must use this returned text and not settings.java_args, which is still as stored.
  return std::move(*java_args);
}

// The two servers get their port from different places, so the advice differs: the legacy server's
// port is mcPort in config.json, while an instance is named so the operator can find it.
std::string held_port_sentence(const LaunchSettings& settings) {
  if (settings.instance_id == kLegacyInstanceId) {
    return fmt::format("Game port {} of the panel's own server is in use by another program; free the port or change "
                       "mcPort in config.json.",
                       settings.internal_port);
  }
  return fmt::format("Internal port {} of instance '{}' is in use by another program; free the port and start again.",
                     settings.internal_port, settings.name);
}

// A server whose port another program holds would exit at once, which reads
// as a crash: the start is refused before anything is launched. The
// instance's own container still running (`taken_over`) holds the port
// itself; the driver's start takes it over.
std::expected<void, ProcessError> check_port_free(const ProcessManager& manager, bool taken_over) {
  const auto& settings = manager.settings();
  // The order matters: for a container that is taken over the port is not probed at all, because
  // its own server would be found holding it.
  if (taken_over || !loopback_port_held(settings.internal_port)) return {};
  return fail_message(held_port_sentence(settings));
}

// Output pumps, tick poller and supervisor of one native run.
std::expected<void, ProcessError> spawn_run_tasks(ProcessManager& manager, SpawnedChild& child,
                                                  std::uint64_t seen_version, const ProcessServices& services) {
  const ProcessTimings& timings = services.timings;
  const auto& settings = manager.settings();
  auto run = std::make_shared<RunContext>();
  run->shared = manager.state();
  run->console = manager.console();
  // One for each of the two pipes, set before a pump exists. A pump that ends early then lowers a
  // complete count.
  run->open_pumps = 2;

  // The pidfd moves out of `child` here, so from now on only the supervised handle can be used to
  // watch or kill the process.
  SupervisedChild supervised{child.pid, std::move(child.pidfd)};
  // The handle stays reachable from this function as well as from the task, so the child can still
  // be killed if the task cannot be spawned.
  auto supervised_handle = std::make_shared<SupervisedChild>(std::move(supervised));
  // Started ahead of the pumps and the poller: without a supervisor nobody would reap the child or
  // react to a stop, so the run is not allowed to continue.
  const bool supervising = spawn_run_task(run->shared, "supervisor",
                                          [run, supervised_handle, signal = manager.stop_signal(), seen_version,
                                           timings, kill = services.kill_signal] {
                                            supervise_process(run, std::move(*supervised_handle), signal,
                                                              seen_version, timings, kill);
                                          });
  if (!supervising) {
    // The child is already live and the state already says running. Both are undone here, and the
    // code from reaping becomes the run's exit code.
    const int code = kill_and_reap(*supervised_handle);
    std::lock_guard lock(run->shared->mutex);
    run->shared->state.running = false;
    run->shared->state.exit_code = code;
    return std::unexpected(ProcessError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
  }

  // Standard output and standard error each get a pump of their own, so a quiet stream does not
  // hold up the other.
  for (auto* pipe : {&child.stdout_pipe, &child.stderr_pipe}) {
    auto fd = std::make_shared<core::fs::OwnedFd>(std::move(*pipe));
    const bool pumping = spawn_run_task(run->shared, "output pump", [run, fd, drain = timings.output_drain] {
      pump_output_lines(
          fd->get(), [&run](std::string line) { run->console->push_line(std::move(line)); },
          [&run] { return run->ended(); }, drain);
      // The pipe is closed before the count drops, so whoever sees zero open pumps knows that both
      // pipes are done with.
      fd->close();
      {
        std::lock_guard lock(run->shared->mutex);
        --run->open_pumps;
      }
      run->shared->changed.notify_all();
    });
    if (!pumping) {
      // Without a reader the server would block on a full pipe: let it go.
      std::lock_guard lock(run->shared->mutex);
      // This pump will never run and lower the count itself, so it is done here.
      --run->open_pumps;
      // The start still returns success; the supervisor spawned above receives the stop and ends
      // the child.
      manager.stop_signal()->send(true);
    }
  }

  TpsPollTarget target{core::text::ascii_lower(settings.loader.type), settings.minecraft_version,
                       static_cast<std::uint16_t>(settings.internal_port)};
  // The result is ignored on purpose of the flow: a server without tick readings still runs, so a
  // poller that fails to spawn does not fail the start.
  spawn_run_task(run->shared, "tick poller", [run, target = std::move(target), timings] { poll_tps(run, target, timings); });
  return {};
}

// Prepares the whole command before the child exists, so a bad argument list fails with nothing to
// clean up. Once the child is spawned, each way out must either hand it to the supervisor or kill
// and reap it.
std::expected<void, ProcessError> launch_native(ProcessManager& manager, const ProcessServices& services,
                                                const std::string& java_args) {
  const auto& settings = manager.settings();
  auto& shared = *manager.state();
  const auto& installer = *services.installer;

  SpawnRequest request;
  // The Java version follows from the Minecraft version, and the installer then looks up an
  // executable for it.
  request.program = installer.find_java_executable(installer.required_java_major(settings.minecraft_version));
  auto args = build_launch_arguments(settings, java_args);
  if (!args) return std::unexpected(args.error());
  request.args = std::move(*args);
  request.working_dir = settings.server_dir;
  request.environment = copy_allowed_environment(current_environment());
  core::log::logger(kLogTarget)->info("Launching: {}", describe_command(request.program, request.args));

  // Spares spawning a child that would be killed at once. It does not replace the check under the
  // lock below, since a stop can still arrive during the spawn.
  if (start_cancelled(shared)) return fail_message(kStartCancelled);
  auto child = spawn_child(request);
  if (!child) return std::unexpected(ProcessError::io(child.error()));

  // Taken before the run counts as started, so any later stop reaches it.
  const std::uint64_t seen_version = manager.stop_signal()->observe().version;
  {
    std::unique_lock lock(shared.mutex);
    // Checked under the same lock that sets `running`. A stop therefore either is seen here or
    // finds the server running and can use the stop signal.
    if (shared.state.start_cancelled) {
      // Killing and reaping can take time, and the mutex is meant to be held only for a short
      // check or update.
      lock.unlock();
      kill_and_reap(SupervisedChild{child->pid, std::move(child->pidfd)});
      return fail_message(kStartCancelled);
    }
    shared.state.running = true;
    shared.state.stop_requested = false;
    shared.state.exit_code = -1;
    shared.state.started_at = std::chrono::system_clock::now();
    // The pipe now belongs to the state, where writers to the server's input find it; `child`
    // keeps only the two output pipes and the pidfd for the tasks.
    shared.state.stdin_pipe = std::move(child->stdin_pipe);
    shared.state.pid = child->pid;
  }
  shared.changed.notify_all();
  manager.console()->push_line(fmt::format("[wrapper] Starting Minecraft server on internal port {}{}",
                                           settings.internal_port, port_suffix(settings.external_port)));
  return spawn_run_tasks(manager, *child, seen_version, services);
}

// The engine takes the bind source as text before a ':', from the canonical
// absolute folder, so a link or a relative data folder mounts what the panel sees.
std::expected<std::filesystem::path, ProcessError> bind_source(const fs::path& server_dir) {
  std::error_code ec;
  // Resolves links and relative parts, and fails when the folder does not exist. The ':' test must
  // follow it, because a link with a plain name can lead to "/srv/a:b/server".
  fs::path source = fs::canonical(server_dir, ec);
  if (ec) return std::unexpected(ProcessError::io(ec));
  if (source.native().find(':') != std::string::npos) {
    return fail_message(fmt::format(fmt::runtime(kColonInServerDir), core::text::from_utf8_lossy(source.native())));
  }
  return source;
}

// Log forwarder (before the driver follows the logs), tick poller and exit
// watcher of one container run.
std::expected<void, ProcessError> spawn_container_tasks(ProcessManager& manager, const ProcessServices& services) {
  // The three tasks are not equally vital: without the forwarder or the poller the server runs on,
  // but without the exit watcher the start fails.
  const ProcessTimings& timings = services.timings;
  const auto& settings = manager.settings();
  const auto& driver = manager.driver();
  auto run = std::make_shared<RunContext>();
  run->shared = manager.state();
  run->console = manager.console();
  // A container's output arrives through one queue, so there is one forwarder where a native run
  // has two pumps.
  run->open_pumps = 1;

  auto queue = std::make_shared<ContainerLogQueue>();
  const bool forwarding = spawn_run_task(run->shared, "log forwarder", [run, queue, timings] {
    forward_container_log_lines(run, queue, timings);
  });
  // When no forwarder could be spawned, the driver is not asked for the logs, since nothing would
  // empty the queue.
  if (!forwarding) {
    std::lock_guard lock(run->shared->mutex);
    --run->open_pumps;
  } else if (auto following = driver->logs(settings.instance_id, container_log_sink(queue)); !following) {
    // The server runs on without its output in the console.
    core::log::logger(kLogTarget)
        ->warn("Could not follow the container output of instance {}: {}", settings.instance_id, following.error());
  }

  TpsPollTarget target{core::text::ascii_lower(settings.loader.type), settings.minecraft_version,
                       static_cast<std::uint16_t>(settings.internal_port)};
  spawn_run_task(run->shared, "tick poller", [run, target = std::move(target), driver, id = settings.instance_id,
                                              timings] { poll_tps_container(run, target, driver, id, timings); });
  // Captures the driver and a copy of the id, not the manager, so the watcher does not depend on
  // the manager staying alive.
  const bool watching = spawn_run_task(run->shared, "exit watcher", [run, driver, id = settings.instance_id, timings] {
    watch_container_exit(run, driver, id, timings);
  });
  if (!watching) {
    // Nobody would ever notice its end: the run is given up at once.
    (void)driver->stop(settings.instance_id, kContainerStopGraceSeconds);
    {
      std::lock_guard lock(run->shared->mutex);
      // Set together with `running` under the mutex, so the forwarder and poller that share this
      // context see the run as over.
      run->child_ended = true;
      run->shared->state.running = false;
    }
    run->shared->changed.notify_all();
    return std::unexpected(ProcessError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  return {};
}

// Mirrors the native launch, with the driver in place of the child process: resolve the folder,
// describe the container, start it, then publish the running state and spawn the tasks.
std::expected<void, ProcessError> launch_container(ProcessManager& manager, const ProcessServices& services,
                                                   const std::string& java_args) {
  const auto& settings = manager.settings();
  auto& shared = *manager.state();
  const auto& driver = manager.driver();
  auto source = bind_source(settings.server_dir);
  if (!source) return std::unexpected(source.error());

  // Memory, process and CPU limits are derived from the checked Java arguments, so the container's
  // limits follow the same text that java is given.
  const ContainerLimits limits = container_limits_from_java_args(java_args);
  ContainerSpec spec;
  spec.instance_id = settings.instance_id;
  spec.server_dir = std::move(*source);
  spec.java_args = java_args;
  spec.memory_mb = limits.memory_mb;
  spec.pids_limit = limits.pids_limit;
  spec.cpus = limits.cpus;
  // The narrowing loses nothing, because checked_java_args has already refused ports outside 1 to
  // 65535.
  spec.port = static_cast<std::uint16_t>(settings.internal_port);
  spec.java_major = services.installer->required_java_major(settings.minecraft_version);

  if (start_cancelled(shared)) return fail_message(kStartCancelled);
  if (auto started = driver->start(spec); !started) {
    return std::unexpected(ProcessError::io_message(std::move(started.error())));
  }
  {
    std::unique_lock lock(shared.mutex);
    // The driver's start may take a while, and a stop during it can only set the flag. Here the
    // flag is seen, and the container just started is stopped again after the lock is released.
    if (shared.state.start_cancelled) {
      lock.unlock();
      (void)driver->stop(settings.instance_id, kContainerStopGraceSeconds);
      return fail_message(kStartCancelled);
    }
    shared.state.running = true;
    shared.state.stop_requested = false;
    // Known once the watcher sees the container end, as for a local child.
    shared.state.exit_code = -1;
    shared.state.started_at = std::chrono::system_clock::now();
    // A container has neither a local input pipe nor a local process id, so values of an earlier
    // native run are cleared.
    shared.state.stdin_pipe.reset();
    shared.state.pid = -1;
    // Must be false before the exit watcher starts, or it would act on the end of a previous
    // container.
    shared.state.container_exit_seen = false;
  }
  shared.changed.notify_all();
  manager.console()->push_line(fmt::format("[wrapper] Starting Minecraft server container on internal port {}{}",
                                           settings.internal_port, port_suffix(settings.external_port)));
  return spawn_container_tasks(manager, services);
}

}  // namespace

std::expected<void, ProcessError> start_process(ProcessManager& manager, const ProcessServices& services) {
  auto& shared = *manager.state();
  // On failure it returns before StartClaim exists; otherwise the destructor would clear the flag
  // of another start still in progress.
  if (auto claimed = claim_start(shared, services.timings.start_waits_for_stop); !claimed) return claimed;
  StartClaim claim(shared);

  const auto& settings = manager.settings();
  // Cheap checks of the settings come first, so a wrong port or argument is reported without
  // waiting for an installation.
  auto java_args = checked_java_args(settings);
  if (!java_args) return std::unexpected(java_args.error());
  if (!services.installer) return fail_message("No server installer is available.");
  auto taken_over = container_runs_already(manager);
  if (!taken_over) return std::unexpected(taken_over.error());
  if (!*taken_over) {
    if (auto installed = install_software(manager, services); !installed) return installed;
  }
  // Mods and properties are handled for a container that is taken over too; only the installation
  // is skipped for it.
  if (auto synced = sync_mods(settings); !synced) return synced;
  const auto placement = manager.driver() ? ServerPlacement::container : ServerPlacement::local;
  if (auto written = force_properties(settings, services, placement); !written) return written;
  // Comes after the slow steps and right before the launch, which keeps the time short in which
  // another program could still take the port.
  if (auto free = check_port_free(manager, *taken_over); !free) return free;
  if (manager.driver()) return launch_container(manager, services, *java_args);
  return launch_native(manager, services, *java_args);
}

}  // namespace dravik::server::process

/*
 * Runs one headless server as a child process, steers it through its console and renders the
 * region files it leaves. EngineRun reads stdout and moves from waiting for the start, through
 * sending one forceload square after another, to the stop sequence, while a second thread drains
 * stderr. run_preview_worker then ends and reaps the child, detaches it from the slot, joins the
 * thread and only then reads the terrain. Trouble on the way is carried as text beside the chunk
 * count, so partial terrain is still rendered.
 */
#include "server/services/preview/preview_worker.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <thread>

#include "core/log/logging.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/level_dat.hpp"
#include "core/world/surface_extraction.hpp"
#include "server/process/allowed_environment.hpp"
#include "server/process/child_spawn.hpp"
#include "server/process/output_lines.hpp"
#include "server/process/stdin_writer.hpp"
#include "server/services/preview/engine_command.hpp"
#include "server/services/preview/region_dir_search.hpp"

namespace dravik::server::services::preview {
namespace {

constexpr std::string_view kWorkerLogTarget = "dravik_server::services::preview";
constexpr std::size_t kWorkerReadBytes = 8192;
constexpr std::int32_t kMinRadiusChunks = 8;
// One console write may wait this long for the engine to take its input.
constexpr std::chrono::seconds kWriteWait{5};
// What is left of the engine's error output once it has exited.
constexpr std::chrono::milliseconds kStderrDrain{200};

std::shared_ptr<spdlog::logger> worker_log() { return core::log::logger(kWorkerLogTarget); }


// The seed the engine's new world got, for a preview asked without one.
std::string worker_seed_label(const WorldPreviewRequest& request, const std::filesystem::path& work_dir,
                       const std::filesystem::path& server_root) {
  if (!core::text::trim(request.seed).empty()) return request.seed;
  // The work folder comes first because the engine's own world is there; the first level.dat that
  // yields a seed wins.
  for (const auto& root : {work_dir, server_root}) {
    const auto level = root / "world" / "level.dat";
    std::error_code error;
    // symlink_status does not follow links, so a level.dat that is a symbolic link is skipped, as
    // is a missing one.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(level, error))) continue;
    auto summary = core::world::read_level_dat_summary(level);
    if (summary && summary->seed) return std::to_string(*summary->seed);
  }
  return request.seed;
}

WorkerOutcome render_outcome(const std::filesystem::path& server_root, const std::filesystem::path& work_dir,
                     const WorldPreviewRequest& request, const std::string& label, const ProgressCallback& progress,
                     std::string trouble) {
  auto region_dir = find_region_dir(work_dir, work_dir);
  if (!region_dir) region_dir = find_region_dir(server_root, server_root);
  const auto folder = region_dir.value_or(work_dir / "world" / "region");
  auto surfaces = core::world::extract_region_surfaces(folder, request.center_x, request.center_z,
                                                       request.radius_blocks);
  WorkerOutcome outcome;
  outcome.chunks = surfaces.chunks_parsed;
  outcome.result = core::world::render_preview_image(surfaces, label, request.center_x, request.center_z,
                                                     request.zoom, request.radius_blocks);
  outcome.trouble = std::move(trouble);
  // With no chunks nothing is reported here; generate_preview sends Failed in that case.
  if (outcome.chunks > 0 && progress) progress(Ready{outcome.result});
  return outcome;
}

// The dialogue with one running engine. The phase only moves forward: starting, forceloading,
// flushing. It keeps references to the slot, request, callback and child, so it must not outlive
// them, and run() is meant to be called once, since the phase and the position in the squares are
// not reset.
class EngineRun {
 public:
  EngineRun(const PreviewServices& services, EngineSlot& slot, const WorldPreviewRequest& request,
            const ProgressCallback& progress, process::SpawnedChild& child)
      : timings_(services.timings), slot_(slot), request_(request), progress_(progress), child_(child) {
    // Widened to 64 bits before adding, so a centre near the 32-bit limits cannot overflow.
    const std::int64_t x = request.center_x, z = request.center_z, r = request.radius_blocks;
    bounds_ = {x - r, z - r, x + r, z + r};
    squares_ = forceload_commands(x, z, r);
  }

  // The read loop; returns why the engine did not finish its work, if it did not.
  std::string run() {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timings_.run_deadline;
    process::OutputLines lines([this](std::string line) { pending_.push_back(std::move(line)); });
    std::array<char, kWorkerReadBytes> buffer;
    while (true) {
      // Returns no reason, because run_preview_worker puts its own text in place for a cancelled
      // slot.
      if (slot_.cancelled()) return {};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return deadline_trouble();
      // flush() changes the phase, so this happens once. The loop then keeps reading until the
      // engine exits, and trouble_ is returned at that point.
      if (phase_ == Phase::forceloading && now >= confirm_deadline_) {
        worker_log()->warn("[WorldGen] The engine did not confirm a forceload within {} ms; saving what it has",
                    timings_.confirm_wait.count());
        trouble_ = "The engine did not confirm a forceload in time.";
        flush();
      }
      // A wait lasts at most one idle tick, so a cancellation is noticed soon even when the engine
      // is silent. Rounding up matters close to the deadline: 0.4 ms left becomes 1 ms, where 0
      // would make the loop spin.
      const auto wait = std::min<std::chrono::steady_clock::duration>(timings_.idle_tick, deadline - now);
      pollfd watch{child_.stdout_pipe.get(), POLLIN, 0};
      const int ready =
          ::poll(&watch, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return "The engine's output could not be read.";
      // The exit is looked for only when no output is waiting, so lines the engine wrote just
      // before it ended are handled first.
      if (ready == 0) {
        if (auto status = exit_status()) {
          worker_log()->info("[WorldGen] Headless preview worker exited with status: {}", *status);
          return exit_trouble(*status);
        }
        continue;
      }
      const ssize_t got = ::read(child_.stdout_pipe.get(), buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of output. take_lines() runs once more for whatever finish() still hands over, since
      // that may change the phase the verdict below depends on.
      if (got <= 0) {
        lines.finish();
        take_lines();
        return phase_ == Phase::flushing ? trouble_ : "The engine closed its output before it finished.";
      }
      lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      take_lines();
    }
  }

 private:
  enum class Phase { starting, forceloading, flushing };

  void take_lines() {
    while (!pending_.empty()) {
      const std::string line = std::move(pending_.front());
      pending_.pop_front();
      worker_log()->info("[preview worker stdout] {}", line);
      on_line(line);
    }
  }

  void on_line(std::string_view line) {
    // Counts only in the starting phase, so a later line with the same words does not start the
    // squares again.
    if (phase_ == Phase::starting && is_readiness_line(line)) {
      phase_ = Phase::forceloading;
      worker_log()->info("[WorldGen] Headless server booted successfully! Sending gamerules and forceload add {} {} {} {}",
                  bounds_[0], bounds_[1], bounds_[2], bounds_[3]);
      // Used for the message alone: 384 blocks show as 24 chunks, while 100 blocks give 6 and are
      // shown as 8. The squares follow the exact radius.
      const std::int32_t radius_chunks = std::max(request_.radius_blocks >> 4, kMinRadiusChunks);
      if (progress_) {
        progress_(Forceloading{40, fmt::format("Forceloading terrain area (+/- {} chunks)...", radius_chunks)});
      }
      // The game rules go in ahead of the first square, so they are in the console's input before
      // any terrain is asked for.
      write(kGameruleBlock);
      next_square();
    } else if (phase_ == Phase::forceloading && is_forceload_answer(line)) {
      // Each answer moves on by one square, refusals included, so a square the engine will not
      // load does not hold up the rest.
      next_square();
    }
  }

  // Sends the next square, or once all are confirmed the stop sequence.
  void next_square() {
    if (next_ < squares_.size()) {
      write(squares_[next_++]);
      // Each square gets a full confirm_wait of its own, but the run deadline still limits them
      // all together.
      confirm_deadline_ = std::chrono::steady_clock::now() + timings_.confirm_wait;
      return;
    }
    worker_log()->info("[WorldGen] Forceload chunks confirmed! Flushing world chunks to disk and stopping worker...");
    flush();
  }

  void flush() {
    // Set before the stop sequence is written; from here on_line() ignores forceload answers, so
    // the stop is not sent twice.
    phase_ = Phase::flushing;
    if (progress_) progress_(Forceloading{90, "Flushing chunk data to disk..."});
    write(kStopSequence);
  }

  void write(std::string_view bytes) {
    // Write errors (a closed pipe) end nothing: the loop notices the exit.
    (void)process::write_all_before(child_.stdin_pipe.get(), bytes, std::chrono::steady_clock::now() + kWriteWait);
  }

  // WNOWAIT leaves the exit status in place for end_engine to reap. A si_pid of 0 means the engine
  // still runs. An end by signal is given as 128 plus its number, as shells do, so SIGKILL (9)
  // reads as 137.
  std::optional<int> exit_status() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }

  std::string deadline_trouble() const {
    switch (phase_) {
      case Phase::starting:
        return fmt::format("The engine did not report that it had started within {} s.",
                           std::chrono::duration_cast<std::chrono::seconds>(timings_.run_deadline).count());
      case Phase::forceloading:
        return fmt::format("The engine did not generate the area within {} s.",
                           std::chrono::duration_cast<std::chrono::seconds>(timings_.run_deadline).count());
      case Phase::flushing:
        break;
    }
    return fmt::format("The engine did not stop within {} s.",
                       std::chrono::duration_cast<std::chrono::seconds>(timings_.run_deadline).count());
  }

  std::string exit_trouble(int status) const {
    // Once the stop sequence was sent an exit is expected, whatever its status; trouble_ is empty
    // unless a forceload went unconfirmed.
    if (phase_ == Phase::flushing) return trouble_;
    return fmt::format("The engine exited with status {} before it finished.", status);
  }

  const EngineTimings& timings_;
  EngineSlot& slot_;
  const WorldPreviewRequest& request_;
  const ProgressCallback& progress_;
  process::SpawnedChild& child_;
  std::array<std::int64_t, 4> bounds_{};
  std::vector<std::string> squares_;
  std::size_t next_ = 0;
  Phase phase_ = Phase::starting;
  // Has a meaning only while forceloading; next_square() sets it with each square it sends.
  std::chrono::steady_clock::time_point confirm_deadline_;
  std::deque<std::string> pending_;
  std::string trouble_;
};

}  // namespace

// Text for the log only; the quotes and escapes keep arguments with spaces apart.
std::string describe_command(const EngineCommand& command) {
  const auto quoted = [](std::string_view text) { return fmt::format("{:?}", text); };
  std::string args;
  for (const auto& arg : command.args) {
    if (!args.empty()) args += ", ";
    args += quoted(arg);
  }
  return fmt::format("EngineCommand {{ working_dir: {}, program: {}, args: [{}] }}",
                     quoted(command.working_dir.string()), quoted(command.program.string()), args);
}

// Gives the engine exit_wait to leave by itself, then kills it, and reaps it either way so that no
// zombie stays behind. A pidfd becomes readable when its process ends, which is what the poll
// waits for. The caller must keep the pidfd open throughout.
void end_engine(const process::SpawnedChild& child, std::chrono::milliseconds exit_wait) {
  const int pidfd = child.pidfd.get();
  pollfd watch{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + exit_wait;
  while (true) {
    // Worked out anew on each pass, so an interrupted poll does not lengthen the wait. An
    // exit_wait of 0 leaves the loop at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  siginfo_t info{};
  // Without WNOWAIT this collects the status, so an engine that has already exited is done here
  // and gets no signal.
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  // Blocks until the killed engine can be reaped; only an interruption by a signal repeats it.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Rounds down, where plain division would round towards zero and put block -1 in chunk 0. Block 17
// gives 1, -1 and -16 give -1, and -17 gives -2.
std::int64_t chunk_of(std::int64_t block) { return block >= 0 ? block / 16 : -((-block + 15) / 16); }

// Counts every chunk the area touches, edges included. Radius 100 around 0 runs from chunk -7 to
// chunk 6, so 14 a side and 196 in all.
std::uint64_t area_chunk_count(const WorldPreviewRequest& request) {
  const std::int64_t r = request.radius_blocks, x = request.center_x, z = request.center_z;
  const auto side_x = std::abs(chunk_of(x + r) - chunk_of(x - r)) + 1;
  const auto side_z = std::abs(chunk_of(z + r) - chunk_of(z - r)) + 1;
  return static_cast<std::uint64_t>(side_x) * static_cast<std::uint64_t>(side_z);
}

bool is_readiness_line(std::string_view line) {
  // Searched anywhere in the line, because log lines carry a prefix before the message.
  return line.find("Done (") != std::string_view::npos || line.find("Done!") != std::string_view::npos ||
         line.find("Done in ") != std::string_view::npos;
}

bool is_forceload_answer(std::string_view line) {
  for (std::string_view text : {"Marked chunk", "Chunks are now forced", "forceload",
                                "No chunks were marked for force loading", "Too many chunks in the specified area"}) {
    if (line.find(text) != std::string_view::npos) return true;
  }
  // "Marked 256 chunks in minecraft:overworld from [...] to [...] to be force loaded"
  for (auto at = line.find("Marked "); at != std::string_view::npos; at = line.find("Marked ", at + 1)) {
    // Skips the seven characters of "Marked ". At least one digit must follow, and then " chunks";
    // for "Marked 256 chunks" the digits end at 3. If this place does not fit, the loop tries the
    // next "Marked ".
    auto rest = line.substr(at + 7);
    const auto digits = rest.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string_view::npos && rest.substr(digits).starts_with(" chunks")) return true;
  }
  return false;
}

// Cuts the area into squares of at most kForceloadSquareChunks a side, one command each, row by
// row from the lowest z. The corners are in blocks, and each command ends in a newline so that the
// console takes it as a full line.
std::vector<std::string> forceload_commands(std::int64_t center_x, std::int64_t center_z, std::int64_t radius) {
  const std::int64_t x_min = std::min(center_x - radius, center_x + radius);
  const std::int64_t x_max = std::max(center_x - radius, center_x + radius);
  const std::int64_t z_min = std::min(center_z - radius, center_z + radius);
  const std::int64_t z_max = std::max(center_z - radius, center_z + radius);
  const std::int64_t side = kForceloadSquareChunks * 16;
  std::vector<std::string> commands;
  for (std::int64_t cz = chunk_of(z_min); cz <= chunk_of(z_max); cz += kForceloadSquareChunks) {
    for (std::int64_t cx = chunk_of(x_min); cx <= chunk_of(x_max); cx += kForceloadSquareChunks) {
      // The squares start on chunk borders but are clipped to the area. With radius 100 around 0
      // the first one starts at chunk -7, block -112, and is cut to -100. The far corner is
      // inclusive, hence the -1 below.
      const std::int64_t x1 = std::max(x_min, cx * 16), z1 = std::max(z_min, cz * 16);
      const std::int64_t x2 = std::min(x_max, cx * 16 + side - 1), z2 = std::min(z_max, cz * 16 + side - 1);
      commands.push_back(fmt::format("forceload add {} {} {} {}\n", x1, z1, x2, z2));
    }
  }
  return commands;
}

WorkerOutcome run_preview_worker(const PreviewServices& services, EngineSlot& slot,
                                 const std::filesystem::path& server_root, const std::filesystem::path& work_dir,
                                 std::string_view minecraft_version,
                                 const std::optional<core::model::ModLoaderInfo>& loader,
                                 const WorldPreviewRequest& request, const ProgressCallback& progress) {
  std::optional<EngineCommand> command;
  if (services.installer) {
    command = build_engine_command(*services.installer, server_root, work_dir, minecraft_version, loader);
  }
  // No engine means no early failure: terrain already on disk is still rendered, and the text
  // explains an empty result.
  if (!command) {
    return render_outcome(server_root, work_dir, request, request.seed, progress,
                  "No server software was found to run the engine.");
  }
  worker_log()->info("[WorldGen] Launching command: {}", describe_command(*command));
  process::SpawnRequest spawn;
  spawn.program = command->program;
  spawn.args = command->args;
  spawn.working_dir = command->working_dir;
  // The engine gets only a filtered copy of the panel's environment.
  spawn.environment = process::copy_allowed_environment(process::current_environment());
  auto child = process::spawn_child(spawn);
  if (!child) {
    worker_log()->warn("Failed to spawn headless preview worker: {}", child.error().message());
    return render_outcome(server_root, work_dir, request, request.seed, progress,
                  fmt::format("The engine could not be started: {}.", child.error().message()));
  }
  worker_log()->info("[WorldGen] Headless preview worker process spawned (PID: {})", child->pid);
  // Done straight after the spawn, so a kill can reach the engine from here on. The pidfd belongs
  // to `child`, so the slot must be detached before `child` goes away.
  slot.attach_process(child->pid, child->pidfd.get());

  std::atomic<bool> exited{false};
  // stderr needs its own reader: run() only reads stdout, and an engine blocked on a full error
  // pipe would never finish. The thread refers to `child` and `exited`, so it has to be joined
  // before they go out of scope.
  std::thread stderr_reader([&child, &exited] {
    process::pump_output_lines(
        child->stderr_pipe.get(), [](std::string line) { worker_log()->info("[preview worker stderr] {}", line); },
        [&exited] { return exited.load(); }, kStderrDrain);
  });
  std::string trouble = EngineRun(services, slot, request, progress, *child).run();
  if (slot.cancelled()) trouble = "The world generation was cancelled because the panel is stopping.";
  child->stdin_pipe = {};
  // A cancelled engine gets no time to leave. The slot is still attached during the wait, so a
  // shutdown that begins meanwhile can cut it short.
  end_engine(*child, slot.cancelled() ? std::chrono::milliseconds(0) : services.timings.exit_wait);
  slot.detach_process();
  // Set only once the engine is reaped; the reader learns from it that no more than the remaining
  // output is to come.
  exited.store(true);
  stderr_reader.join();

  worker_log()->info("[WorldGen] Headless preview worker finished. Extracting region surfaces from {}", work_dir.string());
  if (progress) progress(Rendering{"Extracting region surfaces and rendering top-down map..."});
  // The label is looked up now that the engine has ended, so a blank request can show the seed
  // found in the level.dat on disk.
  return render_outcome(server_root, work_dir, request, worker_seed_label(request, work_dir, server_root), progress,
                std::move(trouble));
}

}  // namespace dravik::server::services::preview

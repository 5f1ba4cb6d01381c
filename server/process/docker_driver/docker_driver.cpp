/*
 * Runs server instances as containers by sending HTTP requests to a Docker Engine through
 * EngineClient. Operations first obtain the Engine's facts (API version and CPU count), fetched at
 * first use and then cached, and build versioned paths from them. start creates, recreates or
 * wakes a container and remembers where that run's log begins; the next logs call consumes that
 * note, so start should come before logs. The cached facts and the log notes are shared between
 * calls under one mutex, which is not held while a request is under way. Failures come back as
 * text with a prefix naming the operation, except in logs, which writes them to the driver log.
 */
#include "server/process/docker_driver/docker_driver.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log/logging.hpp"
#include "core/text/utf8.hpp"
#include "server/process/docker_driver/engine_client.hpp"
#include "server/process/docker_driver/engine_records.hpp"

namespace dravik::server::process::docker {
namespace {

constexpr std::string_view kLogTarget = "dravik_server::process::docker_driver";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// Caps the backlog replayed when a log is followed. It is text because it goes straight into the
// query string.
constexpr std::string_view kLogTail = "1000";
// The log's last line only: where an ended run's output stops.
constexpr std::string_view kLastLineTail = "1";

// What the driver learns of the daemon at its first contact.
struct EngineFacts {
  std::string api_version;
  std::int64_t cpu_count = 0;
};

// Where the next log of a container starts, learnt by the start that began
// its run.
struct LogStart {
  // Goes unchanged into the `since` query parameter of the logs request.
  std::string since;
  // Decides how the log bytes are decoded when the answer's content type does not settle it.
  bool tty = true;
};

// Methods block the caller until the Engine has answered or the time limit has passed; logs blocks
// only for its preparation and then leaves the following to the client's loop.
class DockerDriver final : public ExecutionDriver {
 public:
  DockerDriver(std::filesystem::path socket, DockerDriverOptions options)
      : client_(std::move(socket)), options_(options) {}

  std::expected<void, std::string> start(const ContainerSpec& spec) override;
  std::expected<void, std::string> stop(const std::string& instance_id, std::uint32_t grace_seconds) override;
  std::expected<void, std::string> kill(const std::string& instance_id) override;
  std::expected<bool, std::string> is_running(const std::string& instance_id) override;
  std::expected<void, std::string> attach(const std::string& instance_id, std::string_view command) override;
  std::expected<void, std::string> logs(const std::string& instance_id, ContainerLogSink sink) override;
  std::expected<std::optional<ContainerInspection>, std::string> inspect(const std::string& instance_id) override;

 private:
  std::expected<EngineFacts, std::string> facts();
  // A request to `/v{version}{path}` with its answer checked: an Engine error
  // answer becomes its error text.
  std::expected<EngineAnswer, std::string> request(const EngineFacts& facts, std::string method, std::string path,
                                                   std::optional<std::string> body = std::nullopt,
                                                   std::chrono::milliseconds extra = {});
  // Nothing when the container does not exist.
  std::expected<std::optional<EngineInspection>, std::string> inspect_engine(const EngineFacts& facts,
                                                                             const std::string& name);
  std::expected<void, std::string> create_and_start(const EngineFacts& facts, const std::string& name,
                                                    const ContainerSettings& settings);
  // The Engine's stamp of the last line a container logged; nothing when it
  // logged none or the log cannot be read.
  std::optional<std::string> last_logged_stamp(const EngineFacts& facts, const std::string& name, bool tty);
  void remember_log_start(const std::string& name, LogStart start);
  std::optional<LogStart> take_log_start(const std::string& name);

  EngineClient client_;
  DockerDriverOptions options_;
  // Nothing sets it: containers join the Engine's default network.
  std::optional<std::string> network_name_;
  // Guards facts_ and log_starts_. Take it only around the access itself: facts() locks it too, so
  // calling that with the lock held would deadlock.
  std::mutex mutex_;
  // Empty until a first contact succeeds, then kept for the driver's lifetime; a later change of
  // the Engine's version or CPU count is not noticed.
  std::optional<EngineFacts> facts_;
  // Keyed by container name, with at most one entry each. start writes an entry and logs removes
  // it.
  std::map<std::string, LogStart> log_starts_;
};

// Percent-encodes everything outside the unreserved set, so a name stays one path segment or one
// query value: "a b/c" becomes "a%20b%2Fc".
std::string encoded(std::string_view name) { return boost::urls::encode(name, boost::urls::unreserved_chars); }

std::shared_ptr<spdlog::logger> driver_log() { return core::log::logger(kLogTarget); }

// Asks /_ping first, without a version prefix, because the version to use is only settled from
// that answer; /info is then requested under the negotiated version. The lock is released during
// both requests, so two first callers may each ask and the later result is stored. A failure
// stores nothing, and the next operation tries again.
std::expected<EngineFacts, std::string> DockerDriver::facts() {
  {
    std::lock_guard lock(mutex_);
    if (facts_) return *facts_;
  }
  auto ping = client_.call(EngineRequest{"GET", "/_ping", std::nullopt}, options_.request_timeout);
  if (!ping) return std::unexpected(ping.error());
  EngineFacts found;
  found.api_version = negotiate_api_version(ping->api_version);
  auto info = request(found, "GET", "/info");
  if (!info) return std::unexpected(info.error());
  auto cpus = read_cpu_count(info->body);
  if (!cpus) return std::unexpected(cpus.error());
  found.cpu_count = *cpus;
  std::lock_guard lock(mutex_);
  facts_ = found;
  return found;
}

// `path` must begin with '/' and have its names already encoded: with version 1.43, "/info"
// becomes "/v1.43/info". `extra` lengthens the time limit for requests that the Engine itself
// holds open.
std::expected<EngineAnswer, std::string> DockerDriver::request(const EngineFacts& facts, std::string method,
                                                               std::string path, std::optional<std::string> body,
                                                               std::chrono::milliseconds extra) {
  EngineRequest call{std::move(method), fmt::format("/v{}{}", facts.api_version, path), std::move(body)};
  auto answer = client_.call(std::move(call), options_.request_timeout + extra);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success_status(answer->status)) return std::unexpected(engine_error_text(answer->status, answer->body));
  return answer;
}

// Does not go through request(), which would turn the 404 into error text and lose the difference
// between a missing container and a failed call. The three outcomes are an error, an empty
// optional for 404, and the parsed inspection.
std::expected<std::optional<EngineInspection>, std::string> DockerDriver::inspect_engine(const EngineFacts& facts,
                                                                                         const std::string& name) {
  EngineRequest call{"GET", fmt::format("/v{}/containers/{}/json", facts.api_version, encoded(name)), std::nullopt};
  auto answer = client_.call(std::move(call), options_.request_timeout);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return std::nullopt;
  if (!is_success_status(answer->status)) return std::unexpected(engine_error_text(answer->status, answer->body));
  auto inspection = read_inspection(answer->body);
  if (!inspection) return std::unexpected(inspection.error());
  return std::move(*inspection);
}

// Asks for timestamps so that the single returned line begins with the Engine's stamp. A terminal
// container's log is plain bytes, any other one is framed by stream, hence the choice of format. A
// failure is only logged at debug level, since a container can be woken without the stamp.
std::optional<std::string> DockerDriver::last_logged_stamp(const EngineFacts& facts, const std::string& name,
                                                           bool tty) {
  auto answer = request(facts, "GET",
                        fmt::format("/containers/{}/logs?stdout=true&stderr=true&timestamps=true&tail={}",
                                    encoded(name), kLastLineTail));
  if (!answer) {
    driver_log()->debug("Could not read the last log line of container {}: {}", name, answer.error());
    return std::nullopt;
  }
  return leading_log_stamp(answer->body, tty ? LogFormat::raw : LogFormat::multiplexed);
}

// Overwrites an entry that no logs call has taken, so the newest start wins.
void DockerDriver::remember_log_start(const std::string& name, LogStart start) {
  std::lock_guard lock(mutex_);
  log_starts_.insert_or_assign(name, std::move(start));
}

// Removes what it returns: a second logs call for the same run finds nothing and works its
// starting point out from an inspection instead.
std::optional<LogStart> DockerDriver::take_log_start(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto found = log_starts_.find(name);
  if (found == log_starts_.end()) return std::nullopt;
  LogStart start = std::move(found->second);
  log_starts_.erase(found);
  return start;
}

// Two requests, create and then start. If the start fails, the created container stays behind, and
// a later start of the same instance finds it through its inspection. The log start is recorded
// only once the container runs.
std::expected<void, std::string> DockerDriver::create_and_start(const EngineFacts& facts, const std::string& name,
                                                                const ContainerSettings& settings) {
  auto created = request(facts, "POST", fmt::format("/containers/create?name={}", encoded(name)),
                         create_body(settings, network_name_));
  if (!created) return std::unexpected(fmt::format("Create container failed: {}", created.error()));
  auto started = request(facts, "POST", fmt::format("/containers/{}/start", encoded(name)));
  if (!started) return std::unexpected(fmt::format("Start container failed: {}", started.error()));
  // A new container has no earlier output.
  remember_log_start(name, LogStart{"0", true});
  driver_log()->info("Successfully provisioned and started container {}", name);
  return {};
}

// Brings the instance's container to running by one of four ways: create it when there is none,
// leave it alone when it already runs, remove and create it anew when it is stopped with other
// settings, or wake it when it is stopped and its settings match. The folder is checked before the
// daemon is contacted, so a bad path fails without any request.
std::expected<void, std::string> DockerDriver::start(const ContainerSpec& spec) {
  const std::string name = container_name(spec.instance_id);
  // The Engine takes a bind as "source:target:mode": a ':' in the source
  // would be read as the target.
  std::error_code error;
  // The Engine needs an absolute source path for a bind. The weak form also accepts a folder whose
  // last parts do not exist yet.
  auto source = std::filesystem::weakly_canonical(std::filesystem::absolute(spec.server_dir, error), error);
  if (error) {
    return std::unexpected(fmt::format("Create container failed: the server folder {} cannot be resolved: {}",
                                       spec.server_dir.string(), error.message()));
  }
  // Tested on the resolved path, because a link without a ':' may lead to a folder that has one,
  // such as /srv/a:b.
  if (source.string().find(':') != std::string::npos) {
    return std::unexpected(fmt::format(
        "The server folder {} cannot be mounted into a container because its path holds a ':'", source.string()));
  }
  auto engine = facts();
  if (!engine) return std::unexpected(fmt::format("Create container failed: {}", engine.error()));
  const ContainerSettings settings = container_settings(spec, source.string(), engine->cpu_count);

  auto inspected = inspect_engine(*engine, name);
  // A failed inspection is handled like a missing container: creation is tried, and if the daemon
  // is still unreachable, that request supplies the error the caller sees.
  if (!inspected || !*inspected) return create_and_start(*engine, name, settings);
  const EngineInspection& found = **inspected;
  const auto difference = settings_difference(found.container, settings);
  // A running container is never restarted for changed settings; the difference is logged and
  // takes effect at a start that finds the container stopped.
  if (found.container.running) {
    driver_log()->info("Container {} is already running", name);
    if (difference) driver_log()->info("Container {} keeps its earlier {} setting until it is stopped", name, *difference);
    // finished_at of a running container is the end of its previous run, so the log is followed
    // from after that point and the older run's lines are left out.
    remember_log_start(name, LogStart{since_after(found.container.finished_at), found.tty});
    return {};
  }
  if (difference) {
    driver_log()->info("Recreating container {}: its {} setting no longer matches the instance", name, *difference);
    // Not a forced removal, which the Engine would refuse for a running container; the branch
    // above has already returned for those. The name must be free again before the create below
    // can use it.
    auto removed = request(*engine, "DELETE", fmt::format("/containers/{}", encoded(name)));
    if (!removed) return std::unexpected(fmt::format("Remove container failed: {}", removed.error()));
    return create_and_start(*engine, name, settings);
  }
  driver_log()->info("Waking stopped container {}", name);
  // Read before the start: every line the container has logged so far is the ended run's.
  const std::string since = next_run_since(found.container, last_logged_stamp(*engine, name, found.tty));
  auto woken = request(*engine, "POST", fmt::format("/containers/{}/start", encoded(name)));
  if (!woken) return std::unexpected(fmt::format("Failed to wake container: {}", woken.error()));
  // Recorded after the wake succeeded, so a failed wake leaves no starting point for a run that
  // never began.
  remember_log_start(name, LogStart{since, found.tty});
  return {};
}

// The Engine answers only when the container has ended or the grace period has run out and it was
// killed, so that period is added to the time limit: 30 s of grace on a 120 s limit allows 150 s.
// A container that is already stopped gives status 304, which counts as success.
std::expected<void, std::string> DockerDriver::stop(const std::string& instance_id, std::uint32_t grace_seconds) {
  const std::string name = container_name(instance_id);
  driver_log()->info("Stopping container {} (grace period: {}s)", name, grace_seconds);
  auto engine = facts();
  if (!engine) return std::unexpected(fmt::format("Stop container failed: {}", engine.error()));
  auto stopped = request(*engine, "POST", fmt::format("/containers/{}/stop?t={}", encoded(name), grace_seconds),
                         std::nullopt, std::chrono::seconds(grace_seconds));
  if (!stopped) return std::unexpected(fmt::format("Stop container failed: {}", stopped.error()));
  return {};
}

// Ends the container without a grace period. The Engine refuses this for a container that is not
// running, so unlike stop, such a call returns an error.
std::expected<void, std::string> DockerDriver::kill(const std::string& instance_id) {
  const std::string name = container_name(instance_id);
  driver_log()->warn("Force killing container {} with SIGKILL", name);
  auto engine = facts();
  if (!engine) return std::unexpected(fmt::format("Kill container failed: {}", engine.error()));
  auto killed = request(*engine, "POST", fmt::format("/containers/{}/kill?signal=SIGKILL", encoded(name)));
  if (!killed) return std::unexpected(fmt::format("Kill container failed: {}", killed.error()));
  return {};
}

// A container that does not exist is an empty optional, not an error. Only the container part of
// the Engine's record is passed on; its tty flag stays inside the driver.
std::expected<std::optional<ContainerInspection>, std::string> DockerDriver::inspect(const std::string& instance_id) {
  auto engine = facts();
  if (!engine) return std::unexpected(fmt::format("Inspect failed: {}", engine.error()));
  auto inspected = inspect_engine(*engine, container_name(instance_id));
  if (!inspected) return std::unexpected(fmt::format("Inspect failed: {}", inspected.error()));
  if (!*inspected) return std::nullopt;
  return std::move((*inspected)->container);
}

std::expected<bool, std::string> DockerDriver::is_running(const std::string& instance_id) {
  auto inspected = inspect(instance_id);
  if (!inspected) return std::unexpected(inspected.error());
  // A missing container counts as not running. The first test also keeps the empty optional from
  // being dereferenced.
  return *inspected && (*inspected)->running;
}

// Sends one line to the container's standard input over a connection of its own. The newline is
// added here, so "say hi" goes out as "say hi\n" and the command should not bring its own. The
// step in the error selects the message, telling a refused attach from a failed write or flush.
std::expected<void, std::string> DockerDriver::attach(const std::string& instance_id, std::string_view command) {
  const std::string name = container_name(instance_id);
  auto engine = facts();
  if (!engine) return std::unexpected(fmt::format("Attach failed: {}", engine.error()));
  auto target = fmt::format("/v{}/containers/{}/attach?stdin=true&stream=true", engine->api_version, encoded(name));
  auto written = client_.attach(std::move(target), fmt::format("{}\n", command), options_.request_timeout);
  if (written) return {};
  switch (written.error().step) {
    case AttachError::Step::write:
      return std::unexpected(fmt::format("Write to stdin failed: {}", written.error().text));
    case AttachError::Step::flush:
      return std::unexpected(fmt::format("Flush stdin failed: {}", written.error().text));
    case AttachError::Step::attach:
      break;
  }
  return std::unexpected(fmt::format("Attach failed: {}", written.error().text));
}

// Returns success in every case: a failure before or during the following goes to the driver log
// through `failed`. The sink is called later, on the client's loop, after this method may have
// returned.
std::expected<void, std::string> DockerDriver::logs(const std::string& instance_id, ContainerLogSink sink) {
  const std::string name = container_name(instance_id);
  // Holds the name by value because a copy of this function lives on in the follower after this
  // call has ended.
  const auto failed = [name](const std::string& why) {
    driver_log()->error("Error reading container logs for {}: {}", name, why);
  };
  auto engine = facts();
  if (!engine) {
    failed(engine.error());
    return {};
  }
  // The start that began this run knows where the previous one ended; without
  // it, the container itself is asked.
  auto from = take_log_start(name);
  if (!from) {
    auto inspected = inspect_engine(*engine, name);
    // An empty result is worded like the Engine's own 404 answer, so both kinds of failure are
    // logged in the same style.
    if (!inspected || !*inspected) {
      failed(inspected ? engine_error_text(404, fmt::format("No such container: {}", name)) : inspected.error());
      return {};
    }
    from = LogStart{log_since((*inspected)->container), (*inspected)->tty};
  }
  // `since` and `tail` work together: of the lines since the run began, at most the last 1000 are
  // replayed, and then new ones follow.
  auto target = fmt::format("/v{}/containers/{}/logs?follow=true&stdout=true&stderr=true&since={}&timestamps=false&tail={}",
                            engine->api_version, encoded(name), from->since, kLogTail);
  client_.follow(std::move(target), from->tty, options_.request_timeout, LogFollow{std::move(sink), failed});
  return {};
}

}  // namespace

std::shared_ptr<ExecutionDriver> make_docker_driver(std::filesystem::path socket, DockerDriverOptions options) {
  return std::make_shared<DockerDriver>(std::move(socket), options);
}

std::expected<std::shared_ptr<ExecutionDriver>, std::string> connect_docker_driver(
    std::optional<std::string_view> docker_host) {
  std::string path(kDefaultSocket);
  if (docker_host && core::text::is_valid_utf8(*docker_host) && docker_host->starts_with(kUnixScheme)) {
    path = std::string(docker_host->substr(kUnixScheme.size()));
  }
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) {
    return std::unexpected(fmt::format("Docker connect failed: Socket not found: {}", path));
  }
  return make_docker_driver(path);
}

}  // namespace dravik::server::process::docker

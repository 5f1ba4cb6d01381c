/*
 * Checks the Docker driver against a fake engine on a socket, which records the calls it gets and
 * answers them through a handler set by the test. A test typically sets the handler, runs an
 * operation and compares the recorded requests, the returned error sentence and the captured log.
 * Container answers are built from the same settings the driver is given, so they match unless a
 * test alters a field. Logs arrive asynchronously: the sink stores lines in a shared Received, and
 * tests wait until the driver has dropped the sink before they read them.
 */
#include "server/process/docker_driver/docker_driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/process/docker_driver/engine_records.hpp"
#include "tests/fixtures/fake_engine.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::tests {
namespace {

using server::process::ContainerLogSink;
using server::process::ContainerSpec;
using server::process::ExecutionDriver;
namespace docker = server::process::docker;

constexpr const char* kName = "dravik-inst-a";
// The zero time, which Docker reports as FinishedAt for a container that has not ended yet.
constexpr const char* kNeverEnded = "0001-01-01T00:00:00Z";

// The default timeout is long so that a slow machine does not fail a test. The test of a silent
// daemon passes a short one.
std::shared_ptr<ExecutionDriver> driver_for(const FakeEngine& engine,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return docker::make_docker_driver(engine.socket(), docker::DockerDriverOptions{timeout});
}

// State shared by the driver tests. Tests that loop over cases often make a FakeEngine of their
// own per case, so that recorded calls start empty and first contact happens anew.
struct DriverTest : ::testing::Test {
  TempDir folder;
  FakeEngine engine;
  LogCapture log;

  // The instance that the tests start. Its four processors are more than the two of the daemon in
  // the create test, which is where the cap shows.
  ContainerSpec spec() const {
    ContainerSpec spec;
    spec.instance_id = "a";
    spec.server_dir = folder.path();
    spec.java_args = "-Xmx4G";
    spec.memory_mb = 5296;
    spec.pids_limit = 512;
    spec.cpus = 4.0F;
    spec.port = 25570;
    spec.java_major = 21;
    return spec;
  }
  docker::ContainerSettings settings(std::int64_t cpus = 8) const {
    // The path is resolved first because the driver mounts the canonical folder. With a temp
    // folder reached through a link, the unresolved path would give another bind than the one the
    // create test finds in the request.
    return docker::container_settings(spec(), std::filesystem::canonical(folder.path()).string(), cpus);
  }
  // An inspect answer for a container created with `made`.
  std::string inspect_json(bool running, const docker::ContainerSettings& made,
                           std::string finished = kNeverEnded) const {
    // A stopped container reports 143, a running one 0. The test that reads exit_code back relies
    // on the 143.
    nlohmann::json state = {{"Running", running}, {"ExitCode", running ? 0 : 143},
                            {"StartedAt", "2026-12-15T10:00:00.25Z"}, {"FinishedAt", finished}};
    // The environment holds more than the JAVA_OPTS entry, as a real container's does, so the
    // driver has to find its own setting among others.
    nlohmann::json config = {{"Image", made.image}, {"Tty", true}, {"Env", {made.java_opts, "EULA=true", "PATH=/bin"}}};
    // The limits come from `made`, so a test gets an outdated container by changing one field
    // there. MemorySwap equal to Memory is Docker's way of allowing no swap.
    nlohmann::json host = {{"Memory", made.memory_bytes},
                           {"MemorySwap", made.memory_bytes},
                           {"NanoCpus", made.nano_cpus},
                           {"PidsLimit", made.pids_limit},
                           {"Binds", {made.bind}},
                           {"PortBindings", {{"25565/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", made.host_port}}}}}}};
    return nlohmann::json{{"Id", "0123"}, {"State", state}, {"Config", config}, {"HostConfig", host}}.dump();
  }
};

// Keeps the target with its query, so comparing the whole list checks the order, the number and
// the parameters of the requests at once.
std::vector<std::string> summary(const std::vector<EngineCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.method + " " + call.target);
  return out;
}

// What a sink received; `ended` once the driver dropped the sink.
struct Received {
  // Guards the fields below, which the sink changes from the driver's side while the test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ended = false;
  // What the sink returns for each line. False tells the driver that the receiver is gone.
  bool answer = true;

  // Gives up after 10 seconds and then returns what `done` says. `done` runs with the mutex held,
  // so it may read the fields directly but must not lock the mutex again.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

ContainerLogSink sink_into(const std::shared_ptr<Received>& received) {
  // A shared_ptr made with a deleter runs it even for a null pointer, once its last owner goes.
  // Copies of the sink share this guard, so `ended` is set when the last copy is destroyed and not
  // earlier.
  std::shared_ptr<void> guard(nullptr, [received](void*) {
    std::lock_guard lock(received->mutex);
    received->ended = true;
    received->changed.notify_all();
  });
  // The lambda holds the guard as well. After sink_into returns, only copies of the sink keep it
  // alive.
  return [received, guard](std::string line) {
    std::lock_guard lock(received->mutex);
    received->lines.push_back(std::move(line));
    received->changed.notify_all();
    // Answers after storing the line, so a refused line is still found in `lines`.
    return received->answer;
  };
}

// Adds no chunk framing of its own: callers pass pieces that are already framed, including the
// zero chunk that ends the body. With `hold` the stream stays open after the last piece.
EngineReply log_stream(std::vector<std::string> pieces, bool hold = false,
                       std::string type = "application/vnd.docker.raw-stream") {
  EngineReply reply;
  reply.headers = {{"Content-Type", std::move(type)}, {"Transfer-Encoding", "chunked"}};
  reply.pieces = std::move(pieces);
  reply.hold = hold;
  return reply;
}

TEST(DockerConnect, NeedsTheSocketFileAndSendsNothing) {
  FakeEngine engine;
  auto missing = docker::connect_docker_driver("unix:///nonexistent/dravik/docker.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Docker connect failed: Socket not found: /nonexistent/dravik/docker.sock");

  auto found = docker::connect_docker_driver("unix://" + engine.socket().string());
  ASSERT_TRUE(found) << found.error();
  // Connecting only looks for the socket file. The engine is first spoken to by a later operation.
  EXPECT_TRUE(engine.calls().empty());

  // Another scheme is ignored: the default socket is looked up instead.
  if (!std::filesystem::exists("/var/run/docker.sock")) {
    for (std::string_view host : {"tcp://127.0.0.1:2375", "\xFFunix:///x"}) {
      auto other = docker::connect_docker_driver(host);
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error(), "Docker connect failed: Socket not found: /var/run/docker.sock");
    }
  }
}

TEST_F(DriverTest, InspectAndIsRunningReadTheContainerState) {
  struct Case {
    const char* name;
    EngineReply reply;
    std::string running;  // "true", "false" or the error sentence
  };
  // A 404 is an answer and not an error: is_running gives false and inspect gives an empty
  // optional. Other failures come back as a sentence.
  const std::vector<Case> cases = {
      {"absent", EngineReply::error(404, "No such container: dravik-inst-a"), "false"},
      {"running", EngineReply::json(200, inspect_json(true, settings())), "true"},
      {"stopped", EngineReply::json(200, inspect_json(false, settings())), "false"},
      {"engine_error", EngineReply::error(500, "boom"), "Inspect failed: Docker responded with status code 500: boom"},
      {"unreadable", EngineReply::json(200, "{"), "Inspect failed: the inspect answer is not JSON: EOF while parsing an object at line 1 column 1"},
  };
  auto driver = driver_for(engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the handler changes between cases. The driver stays the same, which is what lets the
    // checks below show that first contact happens once.
    engine.handle([&](const EngineCall&) { return c.reply; });
    const auto running = driver->is_running("a");
    // Folds the three outcomes into one string: true, false or the error text.
    EXPECT_EQ(running ? (*running ? "true" : "false") : running.error(), c.running);
    const auto inspected = driver->inspect("a");
    if (c.running == "true" || c.running == "false") {
      ASSERT_TRUE(inspected);
      // Two levels are checked: the outer result says that the engine answered, the inner optional
      // that the container exists.
      EXPECT_EQ(inspected->has_value(), std::string(c.name) != "absent");
    } else {
      EXPECT_EQ(inspected.error(), c.running);
    }
  }
  const auto calls = engine.calls();
  ASSERT_GE(calls.size(), 3U);
  // First contact: the version, then the processor count, both once.
  EXPECT_EQ(calls[0].target, "/_ping");
  EXPECT_EQ(calls[1].target, "/v1.41/info");
  EXPECT_EQ(calls[2].method + " " + calls[2].target, "GET /v1.41/containers/dravik-inst-a/json");
  // The difference of two stands for the ping and the info request. Repeating either in a later
  // case would break the equation.
  EXPECT_EQ(engine.container_calls().size(), calls.size() - 2);

  const auto inspected = [&] {
    engine.handle([&](const EngineCall&) { return EngineReply::json(200, inspect_json(false, settings(), "2026-12-15T11:00:00Z")); });
    return driver->inspect("a");
  }();
  ASSERT_TRUE(inspected && *inspected);
  EXPECT_EQ((*inspected)->exit_code, 143);
  EXPECT_EQ((*inspected)->finished_at, "2026-12-15T11:00:00Z");
  EXPECT_EQ((*inspected)->host_port, "25570");
}

TEST_F(DriverTest, RequestsSpeakTheLowerApiVersion) {
  struct Case {
    std::optional<std::string> daemon;
    std::string path;
  };
  // The lower of 1.45 and the daemon's version is used: 1.47 gives 1.45, and 1.41 stays 1.41. A
  // daemon that names no version is addressed as 1.24.
  for (const Case& c : {Case{"1.47", "/v1.45/containers/dravik-inst-a/json"},
                        Case{"1.45", "/v1.45/containers/dravik-inst-a/json"},
                        Case{"1.41", "/v1.41/containers/dravik-inst-a/json"},
                        Case{std::nullopt, "/v1.24/containers/dravik-inst-a/json"}}) {
    // A fresh daemon and driver per case, because a driver settles the version at its first
    // contact.
    FakeEngine daemon;
    daemon.set_api_version(c.daemon);
    ASSERT_TRUE(driver_for(daemon)->is_running("a"));
    ASSERT_EQ(daemon.container_calls().size(), 1U);
    EXPECT_EQ(daemon.container_calls()[0].target, c.path) << c.daemon.value_or("(none)");
  }
}

TEST_F(DriverTest, StartCreatesAndStartsAMissingContainer) {
  // Set before the driver's first operation, which is when it asks for the processor count.
  engine.set_cpu_count(2);
  engine.handle([&](const EngineCall& call) {
    if (call.method == "GET") return EngineReply::error(404, "No such container: dravik-inst-a");
    // A warning in the create answer must not turn the start into a failure.
    if (call.path().ends_with("/create")) return EngineReply::json(201, R"({"Id":"0123","Warnings":["ignored"]})");
    return EngineReply::bare(204);
  });
  auto driver = driver_for(engine);
  ASSERT_TRUE(driver->start(spec()));
  const auto calls = engine.container_calls();
  EXPECT_EQ(summary(calls), (std::vector<std::string>{"GET /v1.41/containers/dravik-inst-a/json",
                                                      "POST /v1.41/containers/create?name=dravik-inst-a",
                                                      "POST /v1.41/containers/dravik-inst-a/start"}));
  // The processors are capped at the daemon's two.
  EXPECT_EQ(calls[1].body, docker::create_body(settings(2), std::nullopt));
  // Four processors are asked for and two exist: 2 x 1,000,000,000 = 2000000000. The literal texts
  // here also catch a mistake inside create_body, which the comparison above would have on both
  // sides.
  EXPECT_NE(calls[1].body.find(R"("NanoCpus":2000000000,)"), std::string::npos);
  EXPECT_NE(calls[1].body.find(R"("Binds":[")" + std::filesystem::canonical(folder.path()).string() + R"(:/data:rw"])"),
            std::string::npos);
  EXPECT_EQ(calls[1].headers.at("content-type"), "application/json");
  EXPECT_TRUE(calls[2].body.empty());
  EXPECT_NE(log.lines().find("INFO dravik_server::process::docker_driver: Successfully provisioned and started container dravik-inst-a"),
            std::string::npos);
}

TEST_F(DriverTest, StartReusesWakesOrRecreatesAnExistingContainer) {
  auto other = settings();
  // One differing field is enough to make the container outdated.
  other.java_opts = "JAVA_OPTS=-Xmx2G -XX:+UseZGC";
  struct Case {
    const char* name;
    std::string inspect;
    std::vector<std::string> calls;
    std::string log_line;
  };
  // A running container is left alone even when its settings are old, so players are not cut off
  // by a start. Only a stopped one is deleted and created again.
  const std::vector<Case> cases = {
      {"running", inspect_json(true, settings()), {"GET"}, "Container dravik-inst-a is already running"},
      {"running_with_old_settings", inspect_json(true, other), {"GET"},
       "Container dravik-inst-a keeps its earlier JAVA_OPTS setting until it is stopped"},
      // The second GET reads the stopped container's last log line.
      {"stopped", inspect_json(false, settings()), {"GET", "GET", "POST /start"},
       "Waking stopped container dravik-inst-a"},
      {"stopped_with_old_settings", inspect_json(false, other), {"GET", "DELETE", "POST /create", "POST /start"},
       "Recreating container dravik-inst-a: its JAVA_OPTS setting no longer matches the instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine daemon;
    LogCapture captured;
    daemon.handle([&](const EngineCall& call) {
      // The same text also answers the request for the last log line. It carries no time stamp
      // there, and only the order of calls matters here.
      if (call.method == "GET") return EngineReply::json(200, c.inspect);
      if (call.path().ends_with("/create")) return EngineReply::json(201, R"({"Id":"1"})");
      return EngineReply::bare(204);
    });
    ASSERT_TRUE(driver_for(daemon)->start(spec()));
    std::vector<std::string> seen;
    for (const auto& call : daemon.container_calls()) {
      // Keeps the last piece of the path with its slash: "/v1.41/containers/dravik-inst-a/start"
      // becomes "/start". For GET and DELETE the method alone is recorded.
      const auto last = call.path().substr(call.path().rfind('/'));
      seen.push_back(call.method == "POST" ? "POST " + last : call.method);
    }
    EXPECT_EQ(seen, c.calls);
    EXPECT_NE(captured.lines().find(c.log_line), std::string::npos) << captured.lines();
  }
}

TEST_F(DriverTest, StartFailuresSayWhichStepFailed) {
  struct Case {
    const char* name;
    std::string inspect;  // empty: no such container
    std::string failing;  // the method and last path piece that fail
    std::string error;
  };
  auto other = settings();
  // Makes the stopped container outdated, so that start has to remove it and reaches the failing
  // DELETE.
  other.host_port = "25565";
  const std::vector<Case> cases = {
      {"wake", inspect_json(false, settings()), "POST /start",
       "Failed to wake container: Docker responded with status code 500: cannot start"},
      {"create", "", "POST /create", "Create container failed: Docker responded with status code 500: cannot start"},
      {"start", "", "POST /start", "Start container failed: Docker responded with status code 500: cannot start"},
      {"remove", inspect_json(false, other), "DELETE", "Remove container failed: Docker responded with status code 500: cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine daemon;
    daemon.handle([&](const EngineCall& call) {
      const auto last = call.path().substr(call.path().rfind('/'));
      // A DELETE ends in the container name, so it is matched by method alone. Other requests need
      // the method and the last path piece. The steps before the failing one succeed, which ties
      // the error sentence to that step.
      if (call.method == "DELETE" ? c.failing == "DELETE" : c.failing == call.method + " " + last) {
        return EngineReply::error(500, "cannot start");
      }
      if (call.method == "GET") {
        return c.inspect.empty() ? EngineReply::error(404, "No such container") : EngineReply::json(200, c.inspect);
      }
      if (last == "/create") return EngineReply::json(201, R"({"Id":"1"})");
      return EngineReply::bare(204);
    });
    const auto started = driver_for(daemon)->start(spec());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST_F(DriverTest, ServerFolderWithAColonIsRefused) {
  TempDir parent;
  // Docker separates the parts of a bind by colons, as in "folder:/data:rw", so a colon in the
  // folder name would shift them.
  const auto odd = parent / "world:one";
  std::filesystem::create_directories(odd);
  auto with_colon = spec();
  with_colon.server_dir = odd;
  const auto started = driver_for(engine)->start(with_colon);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The server folder " + std::filesystem::canonical(odd).string() +
                                 " cannot be mounted into a container because its path holds a ':'");
  // The refusal comes before first contact: not even a ping is sent.
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(DriverTest, UnreachableDaemonFailsEachOperationWithItsSentence) {
  // A socket file that nobody listens on.
  TempDir dead;
  const auto path = dead / "dead.sock";
  std::ofstream(path).put('x');
  // Built directly on the path, without connect_docker_driver, so the failure shows up in each
  // operation.
  auto driver = docker::make_docker_driver(path, docker::DockerDriverOptions{std::chrono::seconds(5)});
  const std::string reason = "Cannot connect to the Docker daemon at unix://" + path.string() + ": Connection refused";
  // An unreachable daemon is reported by start under the create sentence, although its first
  // container request would be the inspect.
  EXPECT_EQ(driver->start(spec()).error(), "Create container failed: " + reason);
  EXPECT_EQ(driver->is_running("a").error(), "Inspect failed: " + reason);
  EXPECT_EQ(driver->stop("a", 15).error(), "Stop container failed: " + reason);
  EXPECT_EQ(driver->kill("a").error(), "Kill container failed: " + reason);
  EXPECT_EQ(driver->attach("a", "list").error(), "Attach failed: " + reason);
  LogCapture captured;
  auto received = std::make_shared<Received>();
  // logs() itself succeeds, because the reading goes on apart from the caller. The failure shows
  // only in the log and in the dropped sink.
  ASSERT_TRUE(driver->logs("a", sink_into(received)));
  EXPECT_TRUE(received->wait([&] { return received->ended; }));
  // Checked right after `ended`, so the driver has to write the error before it lets go of the
  // sink.
  EXPECT_NE(captured.lines().find("ERROR dravik_server::process::docker_driver: Error reading container logs for dravik-inst-a: " + reason),
            std::string::npos) << captured.lines();
}

TEST_F(DriverTest, SilentDaemonIsGivenUpAtTheDeadline) {
  std::promise<void> give_up;
  // A shared future can be copied into the handler and waited on there, which keeps the engine
  // silent for as long as the test wants.
  auto released = give_up.get_future().share();
  engine.handle([released](const EngineCall&) {
    released.wait();
    return EngineReply::bare(204);
  });
  auto driver = driver_for(engine, std::chrono::milliseconds(300));
  // The limit appears in seconds: 300 ms reads as "0.3s".
  EXPECT_EQ(driver->kill("a").error(), "Kill container failed: the Docker daemon did not answer within 0.3s");
  // Lets the blocked handler return now that the driver has given up.
  give_up.set_value();
}

TEST_F(DriverTest, StopAndKillSendTheirQueriesAndSentences) {
  engine.handle([](const EngineCall& call) {
    if (call.target.find("inst-missing") != std::string::npos) return EngineReply::error(404, "No such container: x");
    // The engine answers a stop with 304 when the container is already stopped. The driver has to
    // count that as success.
    return EngineReply::bare(call.path().ends_with("/stop") ? 304 : 204);
  });
  auto driver = driver_for(engine);
  ASSERT_TRUE(driver->stop("a", 15));
  ASSERT_TRUE(driver->kill("a"));
  EXPECT_EQ(summary(engine.container_calls()),
            (std::vector<std::string>{"POST /v1.41/containers/dravik-inst-a/stop?t=15",
                                      "POST /v1.41/containers/dravik-inst-a/kill?signal=SIGKILL"}));
  EXPECT_NE(log.lines().find("INFO dravik_server::process::docker_driver: Stopping container dravik-inst-a (grace period: 15s)"),
            std::string::npos);
  EXPECT_NE(log.lines().find("WARN dravik_server::process::docker_driver: Force killing container dravik-inst-a with SIGKILL"),
            std::string::npos);
  // For both operations a missing container is an error, unlike for inspect and is_running.
  EXPECT_EQ(driver->stop("missing", 15).error(),
            "Stop container failed: Docker responded with status code 404: No such container: x");
  EXPECT_EQ(driver->kill("missing").error(),
            "Kill container failed: Docker responded with status code 404: No such container: x");
}

TEST_F(DriverTest, AttachWritesExactlyTheLineAndANewline) {
  engine.handle([](const EngineCall& call) {
    if (call.target.find("dravik-inst-gone") != std::string::npos) {
      return EngineReply::error(409, "Container dravik-inst-gone is not running");
    }
    EngineReply reply;
    reply.upgrade = true;
    return reply;
  });
  auto driver = driver_for(engine);
  ASSERT_TRUE(driver->attach("a", "say hello world"));
  ASSERT_TRUE(driver->attach("a", "list"));
  // attach may return before the engine has read the bytes. Once both connections are closed,
  // after_upgrade is complete and can be compared.
  ASSERT_TRUE(engine.wait_until([](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.closed; }) == 2;
  }));
  const auto calls = engine.container_calls();
  ASSERT_EQ(calls.size(), 2U);
  // Only stdin is attached. Output is not asked for here, since it comes through the logs request.
  EXPECT_EQ(calls[0].target, "/v1.41/containers/dravik-inst-a/attach?stdin=true&stream=true");
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers.at("upgrade"), "tcp");
  EXPECT_EQ(calls[0].headers.at("connection"), "Upgrade");
  EXPECT_EQ(calls[0].after_upgrade, "say hello world\n");
  EXPECT_EQ(calls[1].after_upgrade, "list\n");
  EXPECT_EQ(driver->attach("gone", "list").error(),
            "Attach failed: Docker responded with status code 409: Container dravik-inst-gone is not running");

  // The upgraded connection takes no input.
  engine.handle([](const EngineCall&) {
    EngineReply reply;
    reply.upgrade = true;
    // The upgrade succeeds and the write then fails, so the sentence names the write and not the
    // attach. The error can only come back as text if the write does not raise SIGPIPE, whose
    // default action would end the test program.
    reply.refuse_input = true;
    return reply;
  });
  EXPECT_EQ(driver->attach("a", "list").error(), "Write to stdin failed: Broken pipe");
}

TEST_F(DriverTest, LogsFollowTheNewRunIntoTheSink) {
  // Lines end in a carriage return and a line feed, as a terminal writes them, and the last one
  // has no end at all. The sink must get the lines without their ends, and the rest once the
  // stream closes.
  const std::string output = "[10:00:00] Starting\r\n[10:00:01] Done (1.0s)! For help, type \"help\"\r\nno end";
  std::vector<std::string> pieces;
  // Every byte its own write: the lines must not depend on where reads end.
  const std::string body = http_chunk(output.substr(0, 30)) + http_chunk(output.substr(30)) + "0\r\n\r\n";
  for (char c : body) pieces.emplace_back(1, c);
  engine.handle([&](const EngineCall& call) {
    if (call.method == "GET" && call.path().ends_with("/json")) return EngineReply::error(404, "No such container");
    if (call.path().ends_with("/logs")) return log_stream(pieces);
    if (call.path().ends_with("/create")) return EngineReply::json(201, R"({"Id":"1"})");
    return EngineReply::bare(204);
  });
  auto driver = driver_for(engine);
  // Starting first tells the driver that the container is new, which decides where the log begins.
  ASSERT_TRUE(driver->start(spec()));
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(driver->logs("a", sink_into(received)));
  ASSERT_TRUE(received->wait([&] { return received->ended; }));
  EXPECT_EQ(received->lines, (std::vector<std::string>{"[10:00:00] Starting",
                                                       "[10:00:01] Done (1.0s)! For help, type \"help\"", "no end"}));
  const auto calls = engine.container_calls();
  // Inspect, create, start and logs: after its own start the driver does not inspect the container
  // again.
  ASSERT_EQ(calls.size(), 4U);
  // A new container has no earlier output: from the beginning.
  EXPECT_EQ(calls[3].target, "/v1.41/containers/dravik-inst-a/logs?follow=true&stdout=true&stderr=true&since=0"
                             "&timestamps=false&tail=1000");
  EXPECT_EQ(log.lines().find("Error reading container logs"), std::string::npos) << log.lines();
}

TEST_F(DriverTest, LogsOfAWokenContainerStartAfterItsLastRun) {
  engine.handle([&](const EngineCall& call) {
    if (call.method == "GET" && call.path().ends_with("/json")) {
      return EngineReply::json(200, inspect_json(false, settings(), "2026-12-15T11:00:00.5Z"));
    }
    if (call.path().ends_with("/logs")) {
      // Each frame has an 8-byte header: the stream (1 stdout, 2 stderr), three zero bytes and the
      // length in four bytes, here 4. Two frames of 8 + 4 bytes make the 24, given explicitly
      // because the text holds zero bytes. The literal is split before "err" since "e" would be
      // read as a hex digit. The frames must be taken apart although the inspect answer speaks of
      // a terminal.
      return log_stream(
          {http_chunk(std::string("\x01\0\0\0\0\0\0\x04out\n\x02\0\0\0\0\0\0\x04" "err\n", 24)), "0\r\n\r\n"},
                        false, "application/vnd.docker.multiplexed-stream");
    }
    return EngineReply::bare(204);
  });
  auto driver = driver_for(engine);
  ASSERT_TRUE(driver->start(spec()));
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(driver->logs("a", sink_into(received)));
  ASSERT_TRUE(received->wait([&] { return received->ended; }));
  EXPECT_EQ(received->lines, (std::vector<std::string>{"out", "err"}));
  const auto calls = engine.container_calls();
  ASSERT_EQ(calls.size(), 4U);
  // One nanosecond after the recorded end: 11:00:00.5 is 1797332400.5 in Unix time, which becomes
  // 1797332400.500000001. This keeps the earlier run's output out.
  EXPECT_NE(calls[3].target.find("&since=1797332400.500000001&"), std::string::npos) << calls[3].target;

  // A log asked for without a start in this process: the container is inspected.
  engine.handle([&](const EngineCall& call) {
    if (call.method == "GET" && call.path().ends_with("/json")) {
      // A running container still reports when its previous run ended, and the log of the current
      // run begins after that.
      return EngineReply::json(200, inspect_json(true, settings(), "2026-12-15T11:00:00Z"));
    }
    return log_stream({"0\r\n\r\n"});
  });
  auto again = std::make_shared<Received>();
  ASSERT_TRUE(driver->logs("a", sink_into(again)));
  ASSERT_TRUE(again->wait([&] { return again->ended; }));
  const auto later = engine.container_calls();
  // Two more than before: one inspect to learn the last end, then the logs request.
  ASSERT_EQ(later.size(), 6U);
  EXPECT_NE(later[5].target.find("&since=1797332400.000000001&"), std::string::npos) << later[5].target;
}

// The Engine logs a last line without "\n" once the output closes, after the
// exit time it records: the next run's log starts after that line.
TEST_F(DriverTest, WokenContainerLogStartsAfterTheLastLineItLogged) {
  struct Case {
    const char* name;
    std::string tty_log;  // the answer to the last-line request (the container has a terminal)
    const char* since;
  };
  // The later of the two times wins, plus one nanosecond. The stamp .850123456 is after the end at
  // .5 and gives .850123457, while .25 is before it and gives .500000001. Without a usable stamp
  // the recorded end is taken.
  const std::vector<Case> cases = {
      {"last line logged after the recorded end", "2026-12-15T11:00:00.850123456Z Stopping the ser",
       "1797332400.850123457"},
      {"last line logged before the recorded end", "2026-12-15T11:00:00.25Z Saving worlds\n", "1797332400.500000001"},
      {"nothing logged", "", "1797332400.500000001"},
      {"no stamp in the answer", "Saving worlds\n", "1797332400.500000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine daemon;
    daemon.handle([&](const EngineCall& call) {
      if (call.method == "GET" && call.path().ends_with("/json")) {
        return EngineReply::json(200, inspect_json(false, settings(), "2026-12-15T11:00:00.5Z"));
      }
      // Two log requests arrive in each case. The one without follow=true asks for the last line,
      // the other one reads the new run.
      if (call.path().ends_with("/logs") && call.target.find("follow=true") == std::string::npos) {
        return log_stream({http_chunk(c.tty_log), "0\r\n\r\n"});
      }
      if (call.path().ends_with("/logs")) return log_stream({"0\r\n\r\n"});
      return EngineReply::bare(204);
    });
    auto driver = driver_for(daemon);
    ASSERT_TRUE(driver->start(spec()));
    auto received = std::make_shared<Received>();
    ASSERT_TRUE(driver->logs("a", sink_into(received)));
    ASSERT_TRUE(received->wait([&] { return received->ended; }));
    const auto calls = daemon.container_calls();
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[1].target, "/v1.41/containers/dravik-inst-a/logs?stdout=true&stderr=true&timestamps=true&tail=1")
        << "read before the start";
    // The order matters: after the start, the last line could already belong to the new run.
    EXPECT_TRUE(calls[2].path().ends_with("/start"));
    EXPECT_NE(calls[3].target.find(std::string("&since=") + c.since + "&"), std::string::npos) << calls[3].target;
  }
}

TEST_F(DriverTest, LogReaderEndsWhenTheReceiverIsGone) {
  engine.handle([&](const EngineCall& call) {
    if (call.path().ends_with("/json")) return EngineReply::json(200, inspect_json(true, settings()));
    // The stream is held open after its lines, so the reader cannot end because the output does.
    // Only the refusal can end it.
    return log_stream({http_chunk("one\ntwo\nthree\n")}, true);
  });
  auto driver = driver_for(engine);
  auto received = std::make_shared<Received>();
  // Set before logs() is called, so no reader is running yet and no lock is needed.
  received->answer = false;
  ASSERT_TRUE(driver->logs("a", sink_into(received)));
  ASSERT_TRUE(received->wait([&] { return received->ended; }));
  // The first refused line ends the reader; it closes the held stream.
  EXPECT_EQ(received->lines, std::vector<std::string>{"one"});
  // Waited for separately, because the engine may notice the closed connection only after the sink
  // is gone.
  EXPECT_TRUE(engine.wait_until([](const auto& calls) { return !calls.empty() && calls.back().closed; }));
}

TEST_F(DriverTest, LogErrorsAreLoggedAndTheSinkDropped) {
  engine.handle([&](const EngineCall& call) {
    // The container is found and only the logs request fails, so the error comes from opening the
    // stream.
    if (call.path().ends_with("/json")) return EngineReply::json(200, inspect_json(true, settings()));
    return EngineReply::error(404, "No such container: dravik-inst-a");
  });
  auto driver = driver_for(engine);
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(driver->logs("a", sink_into(received)));
  ASSERT_TRUE(received->wait([&] { return received->ended; }));
  EXPECT_TRUE(received->lines.empty());
  // The sink has no way to receive an error, so the log line is the only place where the cause
  // appears.
  EXPECT_NE(log.lines().find("ERROR dravik_server::process::docker_driver: Error reading container logs for "
                             "dravik-inst-a: Docker responded with status code 404: No such container: dravik-inst-a"),
            std::string::npos)
      << log.lines();

  // No container at all: the same line, no log request.
  engine.handle([](const EngineCall&) { return EngineReply::error(404, "No such container: dravik-inst-b"); });
  auto none = std::make_shared<Received>();
  // Succeeds even without a container, so a caller learns of the failure from the dropped sink and
  // not from the result.
  ASSERT_TRUE(driver->logs("b", sink_into(none)));
  ASSERT_TRUE(none->wait([&] { return none->ended; }));
  EXPECT_NE(log.lines().find("Error reading container logs for dravik-inst-b: Docker responded with status code 404: "
                             "No such container: dravik-inst-b"),
            std::string::npos);
}

}  // namespace
}  // namespace dravik::tests

/*
 * Checks the pure conversions between Docker Engine data and the server's container records, using
 * literal strings and structs, so no daemon is needed. One direction parses headers and JSON
 * replies into versions, processor counts, inspections and error text. The other turns a container
 * spec into settings and then into the JSON body for a create request. The two meet in the
 * comparison of an inspected container with freshly computed settings, and inspected timestamps
 * also decide where log reading resumes. Tests share no state beyond a helper that builds a fresh
 * spec.
 */
#include "server/process/docker_driver/engine_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dravik::tests {
namespace {

using namespace server::process::docker;
using server::process::ContainerInspection;
using server::process::ContainerSpec;

// Versions compare by numeric parts, not as text: "1.9" stays below "1.45" although it sorts after
// it as a string. A daemon at "2.0" is held to our own 1.45. Outer spaces are tolerated, but a
// missing header or anything other than two numbers, such as "1." or "1.41.2", falls back to 1.24.
TEST(EngineRecords, VersionIsTheLowerOfTheDaemonsAndOurs) {
  struct Case {
    std::optional<std::string_view> header;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"1.41", "1.41"},  {"1.45", "1.45"}, {"1.47", "1.45"}, {"2.0", "1.45"}, {" 1.43 ", "1.43"},
      {"1.9", "1.9"},    {std::nullopt, "1.24"}, {"", "1.24"}, {"abc", "1.24"}, {"1.", "1.24"}, {"1.41.2", "1.24"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_api_version(c.header), c.version) << c.header.value_or("(none)");
}

// A missing or negative NCPU is not an error: it becomes 0, which nano_cpus_for treats as an
// unknown count and so applies no cap. Only a reply that is not a JSON object fails.
TEST(EngineRecords, CpuCountComesFromInfo) {
  EXPECT_EQ(read_cpu_count(R"({"ID":"x","NCPU":8})").value(), 8);
  EXPECT_EQ(read_cpu_count(R"({"ID":"x"})").value(), 0);
  EXPECT_EQ(read_cpu_count(R"({"NCPU":-3})").value(), 0);
  EXPECT_FALSE(read_cpu_count("[1]"));
  EXPECT_FALSE(read_cpu_count("not json"));
}

TEST(EngineRecords, InspectionReadsStateAndCreatedConfiguration) {
  const auto inspection = read_inspection(R"({
    "Id": "abc", "Name": "/dravik-inst-a",
    "State": {"Status": "exited", "Running": false, "ExitCode": 143,
              "StartedAt": "2026-12-15T10:00:00.123456789Z", "FinishedAt": "2026-12-15T11:00:00.5Z"},
    "Config": {"Image": "dravik/runtime:java17-temurin", "Tty": true,
               "Env": ["JAVA_OPTS=-Xmx2G -XX:+UnlockExperimentalVMOptions", "EULA=true", "PATH=/bin"]},
    "HostConfig": {"Memory": 3405774848, "MemorySwap": 3405774848, "NanoCpus": 2500000000, "PidsLimit": 512,
                   "Binds": ["/srv/a:/data:rw"],
                   "PortBindings": {"25565/tcp": [{"HostIp": "127.0.0.1", "HostPort": "25566"}]}}})");
  // Assert rather than expect, because the lines below dereference the result and must not run on
  // a failed parse.
  ASSERT_TRUE(inspection) << inspection.error();
  const auto& c = inspection->container;
  EXPECT_TRUE(inspection->tty);
  EXPECT_FALSE(c.running);
  EXPECT_EQ(c.exit_code, 143);
  EXPECT_EQ(c.started_at, "2026-12-15T10:00:00.123456789Z");
  EXPECT_EQ(c.finished_at, "2026-12-15T11:00:00.5Z");
  EXPECT_EQ(c.image, "dravik/runtime:java17-temurin");
  EXPECT_EQ(c.env.size(), 3U);
  EXPECT_EQ(c.memory_bytes, 3405774848);
  EXPECT_EQ(c.memory_swap_bytes, 3405774848);
  EXPECT_EQ(c.nano_cpus, 2500000000);
  EXPECT_EQ(c.pids_limit, 512);
  EXPECT_EQ(c.binds, std::vector<std::string>{"/srv/a:/data:rw"});
  // The host port stays text, taken from the binding listed under 25565/tcp, so it is compared as
  // a string later.
  EXPECT_EQ(c.host_port, "25566");

  // Daemons leave members out or null: defaults, no error.
  const auto sparse = read_inspection(R"({"State": {"Running": true}, "HostConfig": {"PidsLimit": null,
    "Binds": null, "PortBindings": {"25565/tcp": []}}, "Config": null})");
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->container.running);
  // -1 marks an absent exit code, keeping it distinct from a real exit with 0.
  EXPECT_EQ(sparse->container.exit_code, -1);
  EXPECT_EQ(sparse->container.pids_limit, 0);
  EXPECT_TRUE(sparse->container.binds.empty());
  EXPECT_FALSE(sparse->tty);
  EXPECT_FALSE(read_inspection("[]"));
  EXPECT_FALSE(read_inspection("{"));
}

// A JSON body contributes its message member; other text is used with its outer whitespace
// trimmed. An empty body still leaves the prefix with its trailing space.
TEST(EngineRecords, ErrorTextCarriesStatusAndEngineMessage) {
  EXPECT_EQ(engine_error_text(404, R"({"message":"No such container: dravik-inst-a"})"),
            "Docker responded with status code 404: No such container: dravik-inst-a");
  EXPECT_EQ(engine_error_text(500, "  plain text\n"), "Docker responded with status code 500: plain text");
  EXPECT_EQ(engine_error_text(502, ""), "Docker responded with status code 502: ");
  // The body is cut, so a 100000-byte reply cannot flood a log or an error message; the bound of
  // 1100 includes the prefix.
  EXPECT_LE(engine_error_text(500, std::string(100000, 'x')).size(), 1100U);
}

TEST(EngineRecords, LogsStartJustAfterThePreviousRun) {
  // The year 1 timestamp is the Engine's zero time, meaning the event has not happened, so reading
  // starts from the beginning.
  EXPECT_EQ(since_after("0001-01-01T00:00:00Z"), "0");
  EXPECT_EQ(since_after(""), "0");
  EXPECT_EQ(since_after("2026-12-15T11:00:00.5Z"), "1797332400.500000001");
  // Adding one nanosecond must carry into the seconds: 1797332400.999999999 becomes
  // 1797332401.000000000, with the fraction kept at nine digits.
  EXPECT_EQ(since_after("2026-12-15T11:00:00.999999999Z"), "1797332401.000000000");
  ContainerInspection running;
  running.running = true;
  running.started_at = "2026-12-15T12:00:00Z";
  running.finished_at = "2026-12-15T11:00:00Z";
  // While running, finished_at still belongs to the previous run, so the log begins one nanosecond
  // after 11:00:00.
  EXPECT_EQ(log_since(running), "1797332400.000000001");
  // Ended again before its log was asked for: read from its last start.
  ContainerInspection ended = running;
  ended.running = false;
  ended.finished_at = "2026-12-15T12:00:01Z";
  // Here finished_at is later than started_at and closes this very run; starting after it would
  // skip the whole log. The start time is used as is, without the extra nanosecond, so a line
  // logged at that instant is kept.
  EXPECT_EQ(log_since(ended), "1797336000.000000000");
}

// The next run of an ended container: after its end, or after its last
// logged line when the Engine logged that later (an unterminated last line).
TEST(EngineRecords, NextRunStartsAfterTheEndedRunsLastLine) {
  ContainerInspection ended;
  ended.finished_at = "2026-12-15T11:00:00.5Z";
  // The later of the two instants wins, plus one nanosecond. Offsets are honoured, so
  // 12:00:00.85+01:00 equals 11:00:00.85Z. A line at .25 is earlier than the end at .5 and is
  // ignored, as is unreadable text.
  const struct {
    std::optional<std::string_view> last_logged;
    const char* since;
  } cases[] = {
      {"2026-12-15T11:00:00.850000000Z", "1797332400.850000001"},
      {"2026-12-15T12:00:00.850000000+01:00", "1797332400.850000001"},
      {"2026-12-15T11:00:00.25Z", "1797332400.500000001"},
      {"2026-12-15T11:00:00.5Z", "1797332400.500000001"},
      {std::nullopt, "1797332400.500000001"},
      {"not a time", "1797332400.500000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_run_since(ended, c.last_logged), c.since) << c.last_logged.value_or("<none>");
  }
  ContainerInspection never_ended;
  never_ended.finished_at = "0001-01-01T00:00:00Z";
  EXPECT_EQ(next_run_since(never_ended, std::nullopt), "0");
  EXPECT_EQ(next_run_since(never_ended, "2026-12-15T11:00:00.5Z"), "1797332400.500000001");
  // An unreadable end time does not discard a good log time.
  ContainerInspection unreadable;
  unreadable.finished_at = "garbage";
  EXPECT_EQ(next_run_since(unreadable, "2026-12-15T11:00:00.5Z"), "1797332400.500000001");
}

// Several expected values below derive from these numbers: 5296 MB times 1048576 gives 5553258496
// bytes, and 2.5 processors give 2500000000 nanos.
ContainerSpec spec_for(std::uint8_t java_major, std::string java_args = "-Xmx4G") {
  ContainerSpec spec;
  spec.instance_id = "abc";
  spec.server_dir = "/srv/servers/abc";
  spec.java_args = std::move(java_args);
  spec.memory_mb = 5296;
  spec.pids_limit = 512;
  spec.cpus = 2.5F;
  spec.port = 25570;
  spec.java_major = java_major;
  return spec;
}

TEST(EngineRecords, CreateBodyHasExactlyItsMembersInOrder) {
  const auto settings = container_settings(spec_for(17), "/srv/servers/abc", 8);
  // The whole string is compared, so member order and the absence of whitespace count too. Without
  // a network the NetworkMode member is left out rather than sent as null.
  EXPECT_EQ(create_body(settings, std::nullopt),
            R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"Tty":true,"OpenStdin":true,)"
            R"("StdinOnce":false,"Env":["JAVA_OPTS=-Xmx4G -XX:+UnlockExperimentalVMOptions","EULA=true"],)"
            R"("Image":"dravik/runtime:java17-temurin","HostConfig":{"Memory":5553258496,"MemorySwap":5553258496,)"
            R"("NanoCpus":2500000000,"PidsLimit":512,"Binds":["/srv/servers/abc:/data:rw"],)"
            R"("PortBindings":{"25565/tcp":[{"HostIp":"127.0.0.1","HostPort":"25570"}]},)"
            R"("CapAdd":["CHOWN","SETUID","SETGID"],"CapDrop":["ALL"],"SecurityOpt":["no-new-privileges:true"]}})");
  const auto with_network = create_body(settings, std::string("lan"));
  EXPECT_NE(with_network.find(R"("Binds":["/srv/servers/abc:/data:rw"],"NetworkMode":"lan","PortBindings")"),
            std::string::npos);
}

TEST(EngineRecords, ImageAndCollectorFlagsFollowTheJavaMajor) {
  struct Case {
    std::uint8_t major;
    const char* image;
    const char* java_opts;
  };
  // Image and flags are chosen separately: 11 has no image of its own here and gets the java21
  // one, yet not the ZGC flags that 21 gets.
  const std::vector<Case> cases = {
      {8, "dravik/runtime:java8-temurin", "JAVA_OPTS=-Xmx1G -XX:+UnlockExperimentalVMOptions"},
      {17, "dravik/runtime:java17-temurin", "JAVA_OPTS=-Xmx1G -XX:+UnlockExperimentalVMOptions"},
      {21, "dravik/runtime:java21-temurin",
       "JAVA_OPTS=-Xmx1G -XX:+UseZGC -XX:+ZGenerational -XX:+UnlockExperimentalVMOptions -XX:ZUncommit=true "
       "-XX:ZUncommitDelay=60"},
      {11, "dravik/runtime:java21-temurin", "JAVA_OPTS=-Xmx1G -XX:+UnlockExperimentalVMOptions"},
  };
  for (const auto& c : cases) {
    const auto settings = container_settings(spec_for(c.major, "-Xmx1G"), "/d", 0);
    // The cast makes a failure print the major as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(settings.image, c.image) << int(c.major);
    EXPECT_EQ(settings.java_opts, c.java_opts) << int(c.major);
  }
  // Empty arguments leave the separating space in place. The exact text matters because
  // settings_difference compares it with the container's environment.
  EXPECT_EQ(container_settings(spec_for(17, ""), "/d", 0).java_opts, "JAVA_OPTS= -XX:+UnlockExperimentalVMOptions");
}

TEST(EngineRecords, NanoCpusTruncateSaturateAndStopAtTheDaemonsCount) {
  struct Case {
    float cpus;
    std::int64_t count;
    std::int64_t nanos;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A count of 0 means no cap, so 1e30 saturates at the int64 maximum, while a count of 8 limits
  // it to 8 billion. NaN gives 0 and negatives pass through. 0.01F is slightly under a hundredth:
  // a double product would truncate to 9999999, so 10000000 relies on rounding to float first.
  const std::vector<Case> cases = {
      {2.5F, 8, 2'500'000'000},   {4.0F, 8, 4'000'000'000},  {4.0F, 2, 2'000'000'000},
      {4.0F, 0, 4'000'000'000},   {1e30F, 0, kMax},           {1e30F, 8, 8'000'000'000},
      {std::nanf(""), 8, 0},      {-1.0F, 8, -1'000'000'000}, {0.01F, 8, 10'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(nano_cpus_for(c.cpus, c.count), c.nanos) << c.cpus << " " << c.count;
}

TEST(EngineRecords, SettingsDifferenceNamesWhatChanged) {
  const auto settings = container_settings(spec_for(17), "/srv/servers/abc", 8);
  ContainerInspection same;
  same.image = settings.image;
  // The environment may hold extra entries in another order, such as a PATH, without counting as a
  // difference.
  same.env = {"PATH=/bin", settings.java_opts, "EULA=true"};
  same.memory_bytes = same.memory_swap_bytes = settings.memory_bytes;
  same.nano_cpus = settings.nano_cpus;
  same.pids_limit = settings.pids_limit;
  same.binds = {settings.bind};
  same.host_port = "25570";
  EXPECT_EQ(settings_difference(same, settings), std::nullopt);

  struct Case {
    const char* what;
    std::function<void(ContainerInspection&)> change;
  };
  // Memory and swap share one word, so a changed swap limit alone is also reported as "memory".
  const std::vector<Case> cases = {
      {"image", [](auto& c) { c.image = "dravik/runtime:java21-temurin"; }},
      {"JAVA_OPTS", [](auto& c) { c.env = {"JAVA_OPTS=-Xmx2G -XX:+UnlockExperimentalVMOptions"}; }},
      {"memory", [](auto& c) { c.memory_bytes += 1; }},
      {"memory", [](auto& c) { c.memory_swap_bytes = -1; }},
      {"processors", [](auto& c) { c.nano_cpus = 4'000'000'000; }},
      {"processes", [](auto& c) { c.pids_limit = 0; }},
      {"mount", [](auto& c) { c.binds = {"/elsewhere:/data:rw"}; }},
      {"port", [](auto& c) { c.host_port = "25565"; }},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy, so changes do not pile up and the reported word belongs to
    // that case alone.
    auto changed = same;
    c.change(changed);
    EXPECT_EQ(settings_difference(changed, settings), std::optional<std::string_view>(c.what)) << c.what;
  }
}

}  // namespace
}  // namespace dravik::tests

/*
 * Runs the process-wide logging against an in-memory stream and compares the text that comes out.
 * A test calls set_up with a filter or none, writes through logger() or the spdlog default, then
 * reads the output through lines_without_time(), which checks the time stamps and strips them
 * because they differ from run to run. The returned LogSetupReport is compared too, since it tells
 * which filter is in force and why an override was turned down.
 */
#include "core/log/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace dravik::core::log {
namespace {

// Logging is process-wide; each test sets it up afresh into its own buffer.
class LoggingTest : public ::testing::Test {
 protected:
  // A failed setup is recorded without ending the test: the caller gets an empty report and
  // carries on.
  LogSetupReport set_up(std::optional<std::string> filter_override) {
    auto report = setup(LogSettings{std::move(filter_override), false},
                        std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_));
    EXPECT_TRUE(report) << report.error();
    return report.value_or(LogSetupReport{});
  }

  // The captured lines with each leading time stamp checked and cut off.
  std::string lines_without_time() const {
    // '9' stands for any digit.
    constexpr std::string_view kStampShape = "9999-99-99T99:99:99.999999Z ";
    std::istringstream lines(captured_.str());
    std::string result;
    for (std::string line; std::getline(lines, line);) {
      const bool stamped =
          line.size() >= kStampShape.size() &&
          std::ranges::equal(kStampShape, line.substr(0, kStampShape.size()),
                             [](char shape, char c) {
                               return shape == '9' ? (c >= '0' && c <= '9') : shape == c;
                             });
      // A line without a valid stamp fails here and is kept whole, so the comparison in the
      // calling test shows it too.
      EXPECT_TRUE(stamped) << line;
      result += line.substr(stamped ? kStampShape.size() : 0) + "\n";
    }
    return result;
  }

  // Leaves no pointer to this test's buffer behind.
  void TearDown() override {
    // The ostream sink keeps a reference to its stream, and captured_ is destroyed soon after
    // TearDown, so the sink has to be replaced here.
    EXPECT_TRUE(setup(LogSettings{}, std::make_shared<spdlog::sinks::null_sink_mt>()));
  }

  std::ostringstream captured_;
};

TEST_F(LoggingTest, DefaultFilterWritesInfoAndAbove) {
  const LogSetupReport report = set_up(std::nullopt);
  EXPECT_EQ(report.filter, "info,dravik_server=info");
  EXPECT_FALSE(report.override_used);
  EXPECT_FALSE(report.override_rejection);

  auto jwt = logger("dravik_server::auth::jwt");
  jwt->debug("hidden");
  jwt->info("token issued for {}", "alice");
  logger("dravik_server::instance")->warn("instance {} stopped", 3);
  spdlog::error("through the default logger");

  // Level names are padded on the left to five characters, hence " INFO" beside "ERROR". The
  // default logger writes under the target "dravik_server".
  EXPECT_EQ(lines_without_time(),
            " INFO dravik_server::auth::jwt: token issued for alice\n"
            " WARN dravik_server::instance: instance 3 stopped\n"
            "ERROR dravik_server: through the default logger\n");
}

TEST_F(LoggingTest, OverrideSetsLevelsOfExistingAndNewLoggers) {
  // Fetched before set_up, so the trace line below shows that a setup also reaches loggers that
  // already exist.
  auto instance = logger("dravik_server::instance");
  const LogSetupReport report = set_up("warn,dravik_server::instance=trace");
  EXPECT_TRUE(report.override_used);
  EXPECT_EQ(report.filter, "warn,dravik_server::instance=trace");

  instance->trace("spawned");
  // No directive names this target, so it takes trace from its parent "dravik_server::instance";
  // "dravik_server::auth" matches no directive and falls to the global warn.
  logger("dravik_server::instance::console")->debug("line read");
  logger("dravik_server::auth")->info("hidden");
  logger("dravik_server::auth")->warn("shown");

  EXPECT_EQ(lines_without_time(),
            "TRACE dravik_server::instance: spawned\n"
            "DEBUG dravik_server::instance::console: line read\n"
            " WARN dravik_server::auth: shown\n");
}

TEST_F(LoggingTest, UnparsableOverrideFallsBackToTheDefaultAndSaysWhy) {
  const LogSetupReport report = set_up("dravik_server=chatty");
  EXPECT_FALSE(report.override_used);
  EXPECT_EQ(report.filter, "info,dravik_server=info");
  EXPECT_EQ(report.override_rejection,
            "Unknown log level 'chatty' in directive 'dravik_server=chatty'.");

  logger("dravik_server")->debug("hidden");
  logger("dravik_server")->info("shown");
  EXPECT_EQ(lines_without_time(), " INFO dravik_server: shown\n");
}

TEST_F(LoggingTest, BlankOverrideMeansTheDefault) {
  // A filter of blanks counts as none given, so no rejection is reported, unlike for an unparsable
  // one.
  const LogSetupReport report = set_up("  ");
  EXPECT_FALSE(report.override_used);
  EXPECT_FALSE(report.override_rejection);
  EXPECT_EQ(report.filter, "info,dravik_server=info");
}

TEST_F(LoggingTest, SameTargetGivesTheSameLogger) {
  set_up(std::nullopt);
  EXPECT_EQ(logger("dravik_server::auth"), logger("dravik_server::auth"));
  EXPECT_NE(logger("dravik_server::auth"), logger("dravik_server::auth::jwt"));
}

}  // namespace
}  // namespace dravik::core::log

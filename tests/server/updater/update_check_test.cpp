/*
 * Checks how the updater decides whether a newer release exists, with 0.4.21 as the running
 * version. A check ends in one of three ways: an error sentence, success without a release, or
 * success with a manifest. The tests publish a manifest on the fake host and look at which of
 * these comes back. Others pin down which hosts may be asked at all and the log line that the
 * startup check writes for each outcome.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/log/logging.hpp"
#include "server/updater/startup_check.hpp"
#include "server/updater/updater.hpp"
#include "tests/server/updater/release_fixture.hpp"

namespace dravik::server::updater {
namespace {

using testing::FakeReleaseHost;

class UpdateCheckTest : public ::testing::Test {
 protected:
  Updater updater() { return Updater(host_.updater_options(temporary_.path(), temporary_.path() / "none")); }

  // The text "archive" is there to give the manifest a digest. The checks here read the manifest
  // alone, so no archive is published.
  std::string manifest_with_version(std::string_view version) {
    return host_.release_manifest(version, "archive", "dravik-server");
  }

  FakeReleaseHost host_;
  tests::TempDir temporary_;
};

TEST_F(UpdateCheckTest, OffersOnlyStrictlyNewerReleases) {
  struct Case {
    std::string_view version;
    bool newer;
  };
  // A pre-release ranks below its own release, so 0.4.21-rc.1 is older than the running 0.4.21 but
  // 0.4.22-beta.1 is newer. Build metadata counts here although SemVer precedence ignores it, so
  // 0.4.21+build.5 is offered.
  const Case cases[] = {{"0.4.21", false}, {"0.4.22", true},  {"0.4.22-beta.1", true}, {"0.4.21-rc.1", false},
                        {"1.0.0", true},   {"0.4.20", false}, {"0.4.21+build.5", true}};
  for (const Case& c : cases) {
    host_.set_manifest(manifest_with_version(c.version));
    auto outcome = updater().check();
    ASSERT_TRUE(outcome.has_value()) << c.version << ": " << outcome.error();
    EXPECT_EQ(outcome->has_value(), c.newer) << c.version;
    if (*outcome) {
      EXPECT_EQ((*outcome)->version, c.version);
    }
  }
}

TEST_F(UpdateCheckTest, ANonSuccessStatusIsNoUpdate) {
  // The body offers 9.9.9, so an empty result shows that the status decides before the body is
  // used.
  host_.set_manifest(manifest_with_version("9.9.9"), 404);
  auto outcome = updater().check();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
}

TEST_F(UpdateCheckTest, ReportsEachFailureWithItsSentence) {
  host_.set_manifest(manifest_with_version("v0.4.22"));
  EXPECT_EQ(updater().check().error(), "unexpected character 'v' while parsing major version number");

  host_.set_manifest(manifest_with_version("0.4"));
  EXPECT_EQ(updater().check().error(), "unexpected end of input while parsing minor version number");

  host_.set_manifest(R"({"version":"0.4.22","releaseDate":"d"})");
  EXPECT_EQ(updater().check().error(), "Invalid update manifest: missing field `platforms` at line 1 column 38");

  // One byte past the limit, reported with the same opening as a manifest that cannot be read.
  host_.set_manifest(std::string(kMaxManifestBytes + 1, ' '));
  EXPECT_TRUE(updater().check().error().starts_with("Invalid update manifest: ")) << updater().check().error();
}

TEST_F(UpdateCheckTest, EveryHopMustStayOnTrustedHosts) {
  host_.upstream().server().Get("/moved.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("https://{}/evil.json", tests::kUntrustedHost));
  });
  auto options = host_.updater_options(temporary_.path(), temporary_.path());
  // The trailing question mark turns the path that the updater appends into a query: the request
  // is for /moved.json?/updates/server/latest.json and so reaches the handler above.
  options.base_url = fmt::format("https://{}/moved.json?", testing::kUpdateHost);
  auto refused = Updater(options).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to check update: ")) << refused.error();

  options.base_url = fmt::format("https://{}", tests::kUntrustedHost);
  EXPECT_EQ(Updater(options).check().error(), kManifestHostRefused);
  // The host is a trusted one here; plain http is what gets the address refused, with the same
  // sentence as a foreign host.
  options.base_url = fmt::format("http://{}", testing::kUpdateHost);
  EXPECT_EQ(Updater(options).check().error(), kManifestHostRefused);
}

TEST_F(UpdateCheckTest, ThePlaceholderHostIsNeverAsked) {
  EXPECT_EQ(Updater().manifest_url(), "https://updates.dravik.invalid/updates/server/latest.json");
  // The fake host answers under the placeholder name too, offering a newer
  // release: a request sent there would be counted and would find it.
  host_.set_manifest(manifest_with_version("9.9.9"));
  auto outcome = Updater(host_.updater_options(temporary_.path(), temporary_.path(), kPlaceholderUpdateHost)).check();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(host_.manifest_requests(), 0);
  // A real release host is still asked.
  EXPECT_TRUE(updater().check().value().has_value());
  EXPECT_EQ(host_.manifest_requests(), 1);
}

TEST(PlaceholderUpdateHost, IsRecognisedByItsHostOnly) {
  struct Case {
    std::string_view url;
    bool placeholder;
  };
  // The whole host is compared, ignoring user info, port, letter case and a trailing dot. A longer
  // host that begins with the name, or the name inside a path, does not count, and text that is no
  // URL gives false.
  const Case cases[] = {
      {"https://updates.dravik.invalid", true},
      {"https://updates.dravik.invalid/updates/server/latest.json", true},
      {"https://user@UPDATES.DRAVIK.INVALID:443/x", true},
      {"https://updates.dravik.invalid./x", true},
      {"https://releases.dravik.invalid/updates/server/latest.json", false},
      {"https://updates.dravik.invalid.example.com/", false},
      {"https://example.com/updates.dravik.invalid", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_placeholder_update_host(c.url), c.placeholder) << c.url;
}

class StartupCheckLog : public UpdateCheckTest {
 protected:
  StartupCheckLog() {
    core::log::LogSettings settings;
    // A failed check is logged at DEBUG, so a higher level would hide the third outcome.
    settings.filter_override = "debug";
    auto setup = core::log::setup(settings, std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    EXPECT_TRUE(setup.has_value());
  }
  // The logging setup outlives this fixture, so the sink writing to lines_ is replaced here,
  // before that member is destroyed at the end of the destructor.
  ~StartupCheckLog() override { (void)core::log::setup({}); }

  std::string logged() {
    core::log::logger("dravik_server::updater")->flush();
    return lines_.str();
  }

  std::ostringstream lines_;
};

TEST_F(StartupCheckLog, LogsOneLinePerOutcome) {
  host_.set_manifest(manifest_with_version("0.5.0"));
  run_startup_update_check(updater());
  EXPECT_NE(logged().find("INFO dravik_server::updater: New Dravik Server release available: v0.5.0 (running v0.4.21). "
                          "Update via System Stats in the web dashboard."),
            std::string::npos)
      << logged();

  // Emptied between outcomes, so that a line from an earlier check cannot satisfy a later search.
  lines_.str("");
  host_.set_manifest("", 404);
  run_startup_update_check(updater());
  EXPECT_NE(logged().find("INFO dravik_server::updater: Dravik Server is up to date (v0.4.21)."), std::string::npos)
      << logged();

  lines_.str("");
  host_.set_manifest(manifest_with_version("v1.0.0"));
  run_startup_update_check(updater());
  EXPECT_NE(logged().find("DEBUG dravik_server::updater: Server update check skipped/failed: unexpected character 'v' "
                          "while parsing major version number"),
            std::string::npos)
      << logged();
}

}  // namespace
}  // namespace dravik::server::updater

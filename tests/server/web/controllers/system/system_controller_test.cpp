#include "server/web/controllers/system/system_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "tests/server/updater/release_fixture.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using updater::testing::FakeReleaseHost;
using updater::testing::make_zip;

// An upper bound for a handler that hangs; a run normally returns as soon as no work is left.
constexpr auto kRunLimit = 20s;

// Records the restart calls instead of making them, since replacing the process for real would end
// the test run.
class RecordingRestarter final : public updater::Restarter {
 public:
  explicit RecordingRestarter(std::vector<std::string>& steps) : steps_(steps) {}
  void mark_descriptors() override { steps_.push_back("mark"); }
  void replace_process(const std::filesystem::path& executable) override {
    steps_.push_back("replace " + executable.string());
  }

 private:
  // Refers to the fixture's list, so these entries interleave with those of the stop and shutdown
  // callbacks.
  std::vector<std::string>& steps_;
};

class SystemControllerTest : public ::testing::Test {
 protected:
  SystemControllerTest() : executable_(updater::testing::install_old_executable(install_)) {
    endpoint_.updater = std::make_shared<updater::Updater>(host_.updater_options(temporary_.path(), executable_));
    endpoint_.workers = std::make_shared<core::concurrency::WorkerPool>(2, 8);
    // The fixed clock reads 2024-05-01T00:00:00 UTC, which lets a test compare a whole audit line,
    // timestamp included.
    endpoint_.audit = std::make_shared<audit::AuditLog>(audit_dir_ / "audit.log", [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'714'521'600));
    });
    endpoint_.stop_all_instances = [this]() -> asio::awaitable<void> {
      steps_.push_back("stop instances");
      co_return;
    };
    // With no delay the restart follows within the same run, so its steps are already recorded
    // when run() returns.
    endpoint_.restart.delay = 0ms;
    endpoint_.restart.restarter = std::make_shared<RecordingRestarter>(steps_);
    endpoint_.restart.orderly_shutdown = [this]() -> asio::awaitable<void> {
      steps_.push_back("shutdown");
      co_return;
    };
  }

  // The pool's jobs post their results to io_, which must outlive them.
  ~SystemControllerTest() override { endpoint_.workers->shutdown(); }

  // Runs a handler to its end, and every task it spawned.
  Response run(asio::awaitable<Response> handler) {
    auto reply = asio::co_spawn(io_, std::move(handler), asio::use_future);
    io_.run_for(kRunLimit);
    // An io_context that ran out of work stays stopped, and without this a second run() in the
    // same test would return at once without running its handler.
    io_.restart();
    EXPECT_EQ(reply.wait_for(0s), std::future_status::ready);
    return reply.get();
  }

  // A missing log reads as empty text, so a test can compare with "" whether or not the file was
  // ever created.
  std::string audit_text() {
    const auto path = audit_dir_ / "audit.log";
    return std::filesystem::exists(path) ? tests::read_file(path) : std::string();
  }

  // The archive and the manifest are set together so that they describe the same release; a test
  // passes its own digest to make them disagree.
  void publish(std::string_view version, const std::string& archive, std::optional<std::string> digest = {}) {
    host_.set_archive(archive);
    host_.set_manifest(host_.release_manifest(version, archive, "dravik-server", std::move(digest)));
  }

  FakeReleaseHost host_;
  tests::TempDir temporary_;
  tests::TempDir install_;
  tests::TempDir audit_dir_;
  // Declared after install_, because members are initialised in declaration order and the old
  // executable is written into that directory.
  std::filesystem::path executable_;
  std::vector<std::string> steps_;
  UpdateEndpoint endpoint_;
  asio::io_context io_;
};

TEST_F(SystemControllerTest, CheckReportsTheOfferedRelease) {
  publish("0.4.22", "zip");
  Response reply = run(check_update_handler(endpoint_));
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply.body(),
            R"({"currentVersion":"0.4.21","manifest":{"version":"0.4.22","releaseDate":"2024-05-01","notes":null,)"
            R"("platforms":{"linux-x86_64":{"url":"https://downloads.dravik.invalid/releases/dravik-server-linux-x86_64.zip",)"
            R"("sha256":"4a70fe9aa6436e02c2dea340fbd1e352e4ef2d8ce6ca52ad25d4b95471fc8bf2","binName":"dravik-server"}}},)"
            R"("updateAvailable":true})");

  host_.set_manifest("", 404);
  reply = run(check_update_handler(endpoint_));
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply.body(), R"({"currentVersion":"0.4.21","manifest":null,"updateAvailable":false})");

  // The manifest is valid JSON but incomplete. Its text is 20 characters long, and the reported
  // column is that of the closing brace.
  host_.set_manifest(R"({"version":"0.4.22"})");
  reply = run(check_update_handler(endpoint_));
  EXPECT_EQ(reply.result_int(), 500u);
  EXPECT_EQ(reply.body(), "Invalid update manifest: missing field `releaseDate` at line 1 column 20");
}

TEST_F(SystemControllerTest, NothingNewerChangesNothing) {
  // The offered version equals the running 0.4.21, so it does not count as an update even though
  // the archive differs from the installed file.
  publish("0.4.21", make_zip({{"dravik-server", "new"}}));
  const Response reply = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(reply.result_int(), 400u);
  EXPECT_EQ(reply.body(), "No updates available");
  EXPECT_EQ(audit_text(), "");
  EXPECT_TRUE(steps_.empty());
}

TEST_F(SystemControllerTest, ThePlaceholderHostOffersNothingAndIsNotAsked) {
  publish("0.4.22", make_zip({{"dravik-server", "new"}}));
  // The fake host does offer a newer release, so only the placeholder address can explain the
  // empty answer, and the request count of zero confirms that nothing was fetched.
  endpoint_.updater = std::make_shared<updater::Updater>(
      host_.updater_options(temporary_.path(), executable_, updater::kPlaceholderUpdateHost));
  Response reply = run(check_update_handler(endpoint_));
  EXPECT_EQ(reply.body(), R"({"currentVersion":"0.4.21","manifest":null,"updateAvailable":false})");
  reply = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(reply.result_int(), 400u);
  EXPECT_EQ(reply.body(), "No updates available");
  EXPECT_EQ(host_.manifest_requests(), 0);
  EXPECT_EQ(tests::read_file(executable_), updater::testing::kOldScript);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(SystemControllerTest, ABadReleaseIsAuditedButLeavesServersRunning) {
  // Sixty-four zeros have the length of a SHA-256 digest but do not match the archive, so the
  // apply gets as far as the checksum comparison and fails there.
  publish("0.4.22", make_zip({{"dravik-server", "new"}}), std::string(64, '0'));
  const Response reply = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(reply.result_int(), 500u);
  EXPECT_TRUE(reply.body().starts_with("Checksum mismatch! Expected 0000")) << reply.body();
  // The audit line is written although the apply fails, so the log records the attempt and not its
  // success.
  EXPECT_EQ(audit_text(), "[2024-05-01T00:00:00+00:00] [USER:admin] [SERVER_UPDATE_APPLY] Target version: 0.4.22\n");
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(tests::read_file(executable_), updater::testing::kOldScript);

  // The slot is free again for the next attempt.
  EXPECT_TRUE(endpoint_.updater->try_begin_apply().has_value());
}

TEST_F(SystemControllerTest, ASuccessfulApplyStopsSwapsAnswersThenRestarts) {
  publish("0.4.22", make_zip({{"dravik-server", std::string(updater::testing::kNewScript)}}));
  const Response reply = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply.body(), R"({"message":"Server updated. Restarting...","ok":true})");
  EXPECT_EQ(tests::read_file(executable_), updater::testing::kNewScript);
  // One list proves the whole order: instances stop first, descriptors are marked before the
  // orderly shutdown, and the process is replaced last.
  EXPECT_EQ(steps_, (std::vector<std::string>{"stop instances", "mark", "shutdown",
                                              "replace " + std::filesystem::canonical(executable_).string()}));

  // The process is being replaced: no second apply.
  const Response again = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(again.result_int(), 409u);
  EXPECT_EQ(again.body(), "An update is already being applied");
}

TEST_F(SystemControllerTest, OneApplyAtATime) {
  // The test takes the apply slot itself and keeps the result in scope while the handler runs.
  auto running = endpoint_.updater->try_begin_apply();
  const Response reply = run(apply_update_handler(endpoint_, "admin"));
  EXPECT_EQ(reply.result_int(), 409u);
  EXPECT_EQ(reply.body(), "An update is already being applied");
  // The busy answer comes before the manifest is fetched.
  EXPECT_EQ(host_.manifest_requests(), 0);
}

}  // namespace
}  // namespace dravik::server::web::controllers::system

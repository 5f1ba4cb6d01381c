/*
 * Checks how write_to_server behaves when a command cannot get through. It first waits for
 * stdin_turn, limited by its third argument, and then for room in the pipe, limited by the fourth,
 * and each wait fails with an error of its own kind. The fixture's pipe is full and never read, so
 * a writer that gets the turn always times out.
 */
#include "server/process/stdin_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::process::SharedProcessState;

// A running server whose standard input nobody reads, filled to the brim.
class StuckReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // The read end stays open: without a reader, writes would fail as a broken pipe instead of
    // meeting a full one.
    reader_ = core::fs::OwnedFd(fds[0]);
    const std::string chunk(65536, 'x');
    // The pipe is non-blocking, so the write that finds no room returns -1 and ends the loop.
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    std::lock_guard lock(shared_.mutex);
    shared_.state.running = true;
    shared_.state.stdin_pipe = core::fs::OwnedFd(fds[1]);
  }

  SharedProcessState shared_;
  core::fs::OwnedFd reader_;
};

TEST_F(StuckReaderTest, AWriteGivesUpAtItsDeadlineAndTheNextCommandStillGetsItsTurn) {
  // The second attempt gets the same error as the first, which shows that the failed write gave
  // back both the turn and the pipe.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = server::process::write_to_server(shared_, "list\n", 1s, 50ms);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, server::process::ProcessError::Kind::Io);
    EXPECT_EQ(written.error().code, std::errc::timed_out);
  }
  std::lock_guard lock(shared_.mutex);
  EXPECT_TRUE(shared_.state.stdin_pipe.has_value()) << "the pipe goes back for the next writer";
}

TEST_F(StuckReaderTest, ACommandWaitsItsTurnBehindAnotherWriter) {
  std::atomic<bool> holding{false};
  std::thread release([&] {
    std::lock_guard turn(shared_.stdin_turn);
    holding = true;
    std::this_thread::sleep_for(50ms);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // The other thread keeps the turn for about 50 ms, well within the 5 s allowed.
  auto written = server::process::write_to_server(shared_, "list\n", 5s, 20ms);
  release.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::timed_out) << "it got the turn, then met the full pipe";

  std::atomic<bool> other_holds{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    std::lock_guard held(shared_.stdin_turn);
    other_holds = true;
    while (!done) std::this_thread::sleep_for(5ms);
  });
  while (!other_holds) std::this_thread::sleep_for(1ms);
  // Here the turn is held until after the call, so the 20 ms run out before the pipe is tried.
  auto busy = server::process::write_to_server(shared_, "list\n", 20ms, 20ms);
  done = true;
  holder.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, server::process::ProcessError::Kind::Message);
}

TEST(StdinWriterTest, WithoutARunningServerNothingIsWritten) {
  SharedProcessState shared;
  auto written = server::process::write_to_server(shared, "list\n", 10ms, 10ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, server::process::ProcessError::Kind::NotRunning);
}

}  // namespace
}  // namespace dravik::tests

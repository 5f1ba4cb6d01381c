#include "server/auth/credential_workers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace dravik::server::auth {
namespace {

using namespace std::chrono_literals;

TEST(CredentialWorkersTest, AFullQueueWaitsBoundedThenRefuses) {
  CredentialWorkers workers({.threads = 1, .queue = 1, .max_wait = 50ms});
  std::latch release(1);
  std::promise<void> started;
  ASSERT_TRUE(workers.submit([&] {
    started.set_value();
    release.wait();
  }));
  started.get_future().wait();
  std::atomic<int> ran{0};
  ASSERT_TRUE(workers.submit([&] { ++ran; }));  // takes the one queue slot

  EXPECT_EQ(workers.try_submit([&] { ++ran; }), std::unexpected(std::string(kCredentialsBusyMessage)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(workers.submit([&] { ++ran; }), std::unexpected(std::string(kCredentialsBusyMessage)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  release.count_down();
  workers.shutdown();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace dravik::server::auth

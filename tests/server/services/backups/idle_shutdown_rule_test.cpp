#include "server/services/backups/idle_shutdown_rule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace dravik::server::services {
namespace {

TEST(IdleThreshold, RunsFromOneMinuteToAnHour) {
  struct Case {
    std::uint32_t minutes;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {0, 60}, {1, 60}, {2, 120}, {59, 3540}, {60, 3600}, {61, 3600}, {120, 3600},
      {std::numeric_limits<std::uint32_t>::max(), 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_threshold_seconds(c.minutes).count(), c.seconds) << c.minutes;
  }
}

}  // namespace
}  // namespace dravik::server::services

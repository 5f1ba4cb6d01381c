// The probe the allocator and the start ask before a game server takes a
// port on 127.0.0.1: only another program's socket counts as holding it.
#include "server/process/loopback_port.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/loopback_listener.hpp"

namespace dravik::server::process {
namespace {

TEST(LoopbackPortTest, AListeningSocketHoldsItsPortAndTheProbeHoldsNothing) {
  {
    tests::LoopbackListener other_program;
    ASSERT_NE(other_program.port(), 0);
    EXPECT_TRUE(loopback_port_held(other_program.port()));
  }
  // Kept bound without listening, as the tests' own reservations are: a game
  // server binding with SO_REUSEADDR still gets it, so it is not held.
  const auto reserved = tests::pick_free_port();
  EXPECT_FALSE(loopback_port_held(reserved));
  tests::LoopbackListener after(reserved);
  EXPECT_EQ(after.port(), reserved) << "the probe left nothing behind";
  for (const std::int32_t outside : {0, -1, 65536, 70000}) EXPECT_FALSE(loopback_port_held(outside)) << outside;
}

}  // namespace
}  // namespace dravik::server::process

/*
 * Runs Java argument strings through container_limits_from_java_args and compares the complete
 * limits, so a change to memory, process limit or CPUs shows up alike. Each row becomes a test of
 * its own.
 */
#include "server/process/container_limits.hpp"

#include <gtest/gtest.h>

namespace dravik::tests {
namespace {

using server::process::ContainerLimits;

struct LimitsCase {
  // Used as the suffix of the test's name, where GoogleTest accepts letters, digits and
  // underscores and wants no duplicates.
  const char* name;
  const char* java_args;
  ContainerLimits expected;
};

class ContainerLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(ContainerLimitsTest, SizesTheContainerFromTheLastHeapToken) {
  EXPECT_EQ(server::process::container_limits_from_java_args(GetParam().java_args), GetParam().expected);
}

// Equals the result for a 4 GiB heap: 4096 + 1200 = 5296 MB. Strings without a usable heap size
// end here too.
constexpr ContainerLimits kDefault{5296, 512, 2.5F};

// The overhead is a fifth of the heap but at least 1200 MB: 6144 gives 7372 after rounding down,
// 3072 gives 4272. At 8 GiB the CPUs rise from 2.5 to 4. In gibibyte_overflow_ignored the number
// is 2^54, which fits 64 bits until it is multiplied by 1024 for megabytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerLimitsTest,
    ::testing::Values(LimitsCase{"xms2g_xmx4g", "-Xms2G -Xmx4G", kDefault},
                      LimitsCase{"xmx6g", "-Xmx6G", {7372, 512, 2.5F}},
                      LimitsCase{"xmx8g", "-Xmx8G", {9830, 512, 4.0F}},
                      LimitsCase{"xmx8192m_lower_unit", "-Xmx8192m", {9830, 512, 4.0F}},
                      LimitsCase{"last_token_wins", "-Xmx2G -Xmx3G", {4272, 512, 2.5F}},
                      LimitsCase{"kilobytes_ignored", "-Xmx512K", kDefault},
                      LimitsCase{"no_unit_ignored", "-Xmx6000", kDefault},
                      LimitsCase{"lower_case_flag_ignored", "-xmx4G", kDefault},
                      LimitsCase{"no_heap_token", "-XX:+UseG1GC", kDefault},
                      LimitsCase{"empty", "", kDefault},
                      LimitsCase{"plus_sign_accepted", "-Xmx+6G", {7372, 512, 2.5F}},
                      LimitsCase{"sign_alone_ignored", "-Xmx+G", kDefault},
                      LimitsCase{"unit_alone_ignored", "-XmxG", kDefault},
                      LimitsCase{"negative_ignored", "-Xmx-6G", kDefault},
                      LimitsCase{"overflow_ignored", "-Xmx99999999999999999999G", kDefault},
                      LimitsCase{"gibibyte_overflow_ignored", "-Xmx18014398509481984G", kDefault},
                      LimitsCase{"invalid_later_token_keeps_earlier", "-Xmx6G -Xmx6X", {7372, 512, 2.5F}},
                      LimitsCase{"small_heap_gets_the_minimum_overhead", "-Xmx512M", {1712, 512, 2.5F}},
                      LimitsCase{"unicode_space_separates", "-Xms1G\u3000-Xmx6G", {7372, 512, 2.5F}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::tests

/*
 * Checks that the host's total memory is parsed from meminfo text and that the file reader turns a
 * missing or unusable file into zero.
 */
#include "server/instance/host_memory.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::instance {
namespace {

TEST(HostMemoryTest, ReadsTheTotalLineInKilobytes) {
  // The kilobyte figure is multiplied by 1024: 8388608 kB gives 8 << 30 bytes. The twenty-digit
  // figure does not fit in 64 bits and must give nothing, not a wrapped number.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"MemTotal:        8388608 kB\nMemFree:  1 kB\n", std::uint64_t{8} << 30},
      {"MemFree:  1 kB\nMemTotal:\t16 kB\n", 16 * 1024},
      {"MemFree:  1 kB\n", std::nullopt},
      {"MemTotal: lots\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_meminfo_total_bytes(text), bytes) << text;
}

TEST(HostMemoryTest, FileReaderGivesZeroWhenItCannotTell) {
  tests::TempDir dir;
  EXPECT_EQ(read_host_total_memory(dir.write("meminfo", "MemTotal: 4194304 kB\n")), std::uint64_t{4} << 30);
  EXPECT_EQ(read_host_total_memory(dir.write("garbage", "nothing here")), 0u);
  EXPECT_EQ(read_host_total_memory(dir / "missing"), 0u);
  EXPECT_GT(system_host_memory()(), 0u);
}

}  // namespace
}  // namespace dravik::server::instance

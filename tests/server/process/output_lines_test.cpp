/*
 * Checks how raw console output is cut into lines, and how a pipe is pumped until it ends or
 * draining is given up. The splitting cases go through cut, which feeds chunks in order and
 * collects what the callback receives, while the pump tests use real pipes.
 */
#include "server/process/output_lines.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace dravik::tests {
namespace {

using server::process::OutputLines;

// finish has to follow the last feed: it hands out text that no newline has ended yet, such as the
// b of a\nb.
std::vector<std::string> cut(const std::vector<std::string_view>& chunks, std::size_t max = OutputLines::kMaxLineBytes) {
  std::vector<std::string> lines;
  OutputLines splitter([&](std::string line) { lines.push_back(std::move(line)); }, max);
  for (auto chunk : chunks) splitter.feed(chunk);
  splitter.finish();
  return lines;
}

struct CutCase {
  const char* name;
  std::vector<std::string_view> chunks;
  std::vector<std::string> lines;
};

class OutputLinesTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(OutputLinesTest, CutsLinesAsTheConsoleShowsThem) { EXPECT_EQ(cut(GetParam().chunks), GetParam().lines); }

// Only a \r directly before \n is dropped. An invalid byte becomes U+FFFD, so the single FF turns
// into the three bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLinesTest,
    ::testing::Values(
        CutCase{"crlf", {"a\r\nb\n"}, {"a", "b"}},
        CutCase{"inner_carriage_return_stays", {"a\rb\n"}, {"a\rb"}},
        CutCase{"final_carriage_return_stays", {"a\r"}, {"a\r"}},
        CutCase{"last_line_without_newline", {"a\nb"}, {"a", "b"}},
        CutCase{"no_extra_empty_line_at_end", {"a\n"}, {"a"}},
        CutCase{"empty_lines_kept", {"\n\n"}, {"", ""}},
        CutCase{"split_across_chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
        CutCase{"invalid_utf8_decoded_lossily", {"ok \xFF end\n", "next\n"}, {"ok \xEF\xBF\xBD end", "next"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputLinesLimitTest, CutsLongLinesWithoutSplittingCharacters) {
  EXPECT_EQ(cut({"abcdefgh\n"}, 3), (std::vector<std::string>{"abc", "def", "gh"}));
  // "é" is two bytes; a cut after "a" and the first byte would split it.
  EXPECT_EQ(cut({"a\xC3\xA9z\n"}, 2), (std::vector<std::string>{"a", "\xC3\xA9", "z"}));
  const std::string flood(200'000, 'x');
  const auto lines = cut({flood});
  // Four lines can hold 200000 bytes only if the limit is at least 50000, and the equal total
  // shows that cutting loses nothing.
  ASSERT_EQ(lines.size(), 4u);
  std::size_t total = 0;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), OutputLines::kMaxLineBytes);
    total += line.size();
  }
  EXPECT_EQ(total, flood.size());
}

TEST(PumpOutputLinesTest, ReadsToTheEndOfThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer must close its end, or the pipe would never report its end to the reader.
  std::thread writer([fd = fds[1]] {
    const std::string_view text = "one\ntwo\nthree";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  std::vector<std::string> lines;
  server::process::pump_output_lines(
      fds[0], [&](std::string line) { lines.push_back(std::move(line)); }, [] { return false; },
      std::chrono::milliseconds(100));
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PumpOutputLinesTest, StopsDrainingAPipeThatStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end stays open during the pump, so no end of file comes. The pump has to return by
  // its 50 ms limit, yet still hand out the line already waiting.
  ASSERT_EQ(::write(fds[1], "last\n", 5), 5);
  std::vector<std::string> lines;
  server::process::pump_output_lines(
      fds[0], [&](std::string line) { lines.push_back(std::move(line)); }, [] { return true; },
      std::chrono::milliseconds(50));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(lines, std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace dravik::tests

/*
 * Checks the text of a log line, first from the formatter alone and then through the console sink
 * with colour on and off. Both tests share one table and build their messages with a fixed time
 * and target, so the expected lines can be written out in full.
 */
#include "core/log/line_format.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/log/console_sink.hpp"

namespace dravik::core::log {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

// 2026-12-14T08:34:57.123456Z
spdlog::log_clock::time_point fixed_time() {
  return sys_days{year{2026} / 12 / 14} + hours{8} + minutes{34} + seconds{57} +
         microseconds{123456};
}

// The logger name takes the place of the target in the line. The spdlog message refers to the text
// without copying it, so the text must outlive the message; the tests pass literals.
spdlog::details::log_msg message(level_enum level, std::string_view text) {
  return spdlog::details::log_msg(fixed_time(), spdlog::source_loc{}, "dravik_server::auth::jwt",
                                  level, text);
}

struct LineCase {
  level_enum level;
  std::string_view plain;
  std::string_view coloured;
};

// Levels are right-aligned to five characters, hence the extra blank before WARN and INFO, and
// that blank lies inside the colour codes. Critical has no name of its own and is written as
// ERROR.
constexpr LineCase kLineCases[] = {
    {level_enum::critical,
     "2026-12-14T08:34:57.123456Z ERROR dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[31mERROR\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
    {level_enum::err, "2026-12-14T08:34:57.123456Z ERROR dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[31mERROR\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
    {level_enum::warn,
     "2026-12-14T08:34:57.123456Z  WARN dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[33m WARN\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
    {level_enum::info,
     "2026-12-14T08:34:57.123456Z  INFO dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[32m INFO\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
    {level_enum::debug,
     "2026-12-14T08:34:57.123456Z DEBUG dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[34mDEBUG\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
    {level_enum::trace,
     "2026-12-14T08:34:57.123456Z TRACE dravik_server::auth::jwt: key 7 rotated\n",
     "2026-12-14T08:34:57.123456Z \x1b[35mTRACE\x1b[m dravik_server::auth::jwt: key 7 rotated\n"},
};

TEST(LineFormat, WritesUtcTimeLevelTargetAndMessage) {
  auto formatter = make_line_formatter();
  for (const LineCase& c : kLineCases) {
    // A fresh buffer for each row, so that a line is not compared together with earlier ones.
    spdlog::memory_buf_t out;
    formatter->format(message(c.level, "key 7 rotated"), out);
    EXPECT_EQ(std::string(out.data(), out.size()), c.plain);
  }
}

std::string write_through_console_sink(bool colour, const spdlog::details::log_msg& msg) {
  // Declared before the sink, so the sink is destroyed first and does not outlive the open file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // and the early return follows.
  EXPECT_NE(file, nullptr);
  if (!file) {
    return {};
  }
  auto sink = make_console_sink(file.get(), colour);
  sink->log(msg);
  // Pushes out buffered text before the file is rewound and read back.
  sink->flush();
  std::rewind(file.get());
  // Reads at most 512 bytes, which is ample for the lines in the table; longer output would be
  // cut. The string then shrinks to the number of bytes read.
  std::string content(512, '\0');
  content.resize(std::fread(content.data(), 1, content.size(), file.get()));
  return content;
}

TEST(ConsoleSink, ColoursOnlyTheLevelAndOnlyWhenAsked) {
  for (const LineCase& c : kLineCases) {
    // The same message is written twice, each time to a new temporary file, so the two results
    // differ only in the colour codes.
    EXPECT_EQ(write_through_console_sink(true, message(c.level, "key 7 rotated")), c.coloured);
    EXPECT_EQ(write_through_console_sink(false, message(c.level, "key 7 rotated")), c.plain);
  }
}

}  // namespace
}  // namespace dravik::core::log

#include "server/audit/audit_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "server/audit/audit_actions.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::audit {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2026-12-14T08:34:57Z
constexpr std::int64_t kWholeSecondNanos = 1797237297'000000000;

system_clock::time_point at(std::int64_t nanos_since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos_since_epoch)));
}

WallClock fixed_clock(std::int64_t nanos_since_epoch) {
  return [nanos_since_epoch] { return at(nanos_since_epoch); };
}

TEST(AuditLogTest, FirstEntryCreatesAPrivateFileWithOneLine) {
  tests::TempDir temp;
  AuditLog log(temp / "audit.log", fixed_clock(kWholeSecondNanos + 250'000'000));
  EXPECT_FALSE(fs::exists(log.path()));  // nothing before the first entry
  append_audit_entry(log, "alice", kLoginSuccess, "Authenticated successfully");
  EXPECT_EQ(tests::read_file(log.path()),
            "[2026-12-14T08:34:57.250+00:00] [USER:alice] [LOGIN_SUCCESS] Authenticated successfully\n");
  EXPECT_EQ(tests::mode_of(log.path()), 0600u);
}

TEST(AuditLogTest, WidenedModeIsNarrowedByTheNextEntry) {
  tests::TempDir temp;
  AuditLog log(temp / "audit.log", fixed_clock(kWholeSecondNanos));
  log.append("admin", kFileSave, "Saved file 'a' in instance 'b'");
  fs::permissions(log.path(), fs::perms(0644));
  log.append("admin", kFileDelete, "Deleted path 'a' in instance 'b'");
  EXPECT_EQ(tests::mode_of(log.path()), 0600u);
  EXPECT_EQ(tests::read_file(log.path()),
            "[2026-12-14T08:34:57+00:00] [USER:admin] [file_save] Saved file 'a' in instance 'b'\n"
            "[2026-12-14T08:34:57+00:00] [USER:admin] [file_delete] Deleted path 'a' in instance 'b'\n");
}

TEST(AuditLogTest, TimeStampsShowTheFewestFractionDigitsThatAreExact) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "2026-12-14T08:34:57+00:00"},
      {500'000'000, "2026-12-14T08:34:57.500+00:00"},
      {1'000'000, "2026-12-14T08:34:57.001+00:00"},
      {123'456'000, "2026-12-14T08:34:57.123456+00:00"},
      {123'456'789, "2026-12-14T08:34:57.123456789+00:00"},
      {10, "2026-12-14T08:34:57.000000010+00:00"},
  };
  for (const auto& [nanos, stamp] : cases) {
    EXPECT_EQ(format_audit_line(at(kWholeSecondNanos + nanos), "u", "A", "d"),
              fmt::format("[{}] [USER:u] [A] d\n", stamp));
  }
}

TEST(AuditLogTest, FieldsAreEscapedSoNoEntrySpansTwoLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ] [text]", "plain \\x5d \\x5btext\\x5d"},
      {"line\nbreak", "line\\nbreak"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"back\\slash", "back\\\\slash"},
      {"tab\tbell\a", "tab\\x09bell\\x07"},
      {"esc\x1b[31m", "esc\\x1b\\x5b31m"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"ünïcode ✓", "ünïcode ✓"},
  };
  for (const auto& [field, written] : cases) EXPECT_EQ(escape_audit_field(field), written);

  tests::TempDir temp;
  AuditLog log(temp / "audit.log", fixed_clock(kWholeSecondNanos));
  log.append("bob\n[2026-12-14T08:34:57+00:00] [USER:admin]", kConsoleCommand,
             "say hi\r\n[2026-12-14T08:34:57+00:00] [USER:root] [LOGIN_SUCCESS] forged");
  EXPECT_EQ(tests::read_file(log.path()),
            "[2026-12-14T08:34:57+00:00] [USER:bob\\n\\x5b2026-12-14T08:34:57+00:00\\x5d \\x5bUSER:admin\\x5d] "
            "[CONSOLE_COMMAND] say hi\\r\\n\\x5b2026-12-14T08:34:57+00:00\\x5d \\x5bUSER:root\\x5d "
            "\\x5bLOGIN_SUCCESS\\x5d forged\n");
}

// Whatever a user name holds, the line keeps exactly its three bracketed
// fields, and a name longer than the cap is cut at a character boundary.
TEST(AuditLogTest, HostileUserNamesStayInsideTheirField) {
  const std::string long_ascii(100, 'a');
  // 21 three-byte characters: the cap (64) falls inside the 22nd.
  std::string long_wide;
  for (int i = 0; i < 30; ++i) long_wide += "\u2713";
  const std::pair<std::string, std::string> cases[] = {
      {"x] [LOGIN_SUCCESS] [USER:root", "x\\x5d \\x5bLOGIN_SUCCESS\\x5d \\x5bUSER:root"},
      {"]]][[[", "\\x5d\\x5d\\x5d\\x5b\\x5b\\x5b"},
      {"a\\] [b", "a\\\\\\x5d \\x5bb"},
      {"ok\n[2026] [USER:admin]", "ok\\n\\x5b2026\\x5d \\x5bUSER:admin\\x5d"},
      {long_ascii, std::string(kAuditUserBytes, 'a')},
      {long_wide, long_wide.substr(0, 63)},
      {std::string(63, 'a') + "]", std::string(63, 'a') + "\\x5d"},
      {std::string(64, 'a') + "] [forged]", std::string(64, 'a')},
      {std::string(63, 'a') + "\u00e9", std::string(63, 'a')},
  };
  for (const auto& [name, shown] : cases) {
    const std::string line = format_audit_line(at(kWholeSecondNanos), name, kLoginFailed, "Invalid credentials");
    EXPECT_EQ(line, "[2026-12-14T08:34:57+00:00] [USER:" + shown + "] [LOGIN_FAILED] Invalid credentials\n") << name;
    EXPECT_EQ(std::ranges::count(line, '['), 3) << line;
    EXPECT_EQ(std::ranges::count(line, ']'), 3) << line;
  }
}

TEST(AuditLogTest, UnwritableLocationDropsEntriesQuietly) {
  tests::TempDir temp;
  temp.write("not-a-folder", "x");
  AuditLog log(temp / "not-a-folder" / "audit.log");
  log.append("alice", kLogout, "Session terminated");
  EXPECT_EQ(tests::read_file(temp / "not-a-folder"), "x");
}

TEST(AuditLogTest, SymbolicLinkAtThePathIsNotFollowed) {
  tests::TempDir temp;
  const auto target = temp.write("elsewhere", "");
  fs::create_symlink(target, temp / "audit.log");
  AuditLog log(temp / "audit.log");
  log.append("alice", kLogout, "Session terminated");
  EXPECT_EQ(tests::read_file(target), "");
}

TEST(AuditLogTest, ConcurrentEntriesStayWholeLines) {
  tests::TempDir temp;
  AuditLog log(temp / "audit.log", fixed_clock(kWholeSecondNanos));
  constexpr int kThreads = 4;
  constexpr int kEntriesEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEntriesEach; ++i) log.append(fmt::format("user{}", t), kConsoleCommand, std::string(300, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(tests::read_file(log.path()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("[2026-12-14T08:34:57+00:00] [USER:user")) << line;
    EXPECT_TRUE(line.ends_with("] [CONSOLE_COMMAND] " + std::string(300, 'x'))) << line;
  }
  EXPECT_EQ(count, kThreads * kEntriesEach);
}

}  // namespace
}  // namespace dravik::server::audit

/*
 * Drives AuditLog against real files in temporary directories and compares the bytes it leaves
 * with literal expected lines. The formatting, escaping and shortening helpers are also called
 * directly on tables of cases, and some of those tests then write through append to show that the
 * same rules reach the file. A clock frozen at one instant makes the time stamp of an expected
 * line a constant. Each test that touches the disk makes its own directory and log, so no test
 * depends on another having run.
 */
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

// The explicit cast is needed because nanoseconds do not convert implicitly to a coarser clock
// tick. The nine-digit stamps below rely on a system_clock that ticks in nanoseconds; a coarser
// one would drop their last digits.
system_clock::time_point at(std::int64_t nanos_since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos_since_epoch)));
}

// The instant is captured by value, so the returned clock stays valid after this call and gives
// the same answer each time. Several entries written through one log therefore share a stamp.
WallClock fixed_clock(std::int64_t nanos_since_epoch) {
  return [nanos_since_epoch] { return at(nanos_since_epoch); };
}

TEST(AuditLogTest, FirstEntryCreatesAPrivateFileWithOneLine) {
  tests::TempDir temp;
  // A quarter of a second past the whole second, which must appear as ".250" in the line.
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
  // The first append has created the file, so this widens an existing log between two entries.
  // Only the second append can bring the mode back to 0600, and the content check shows that doing
  // so lost neither entry.
  fs::permissions(log.path(), fs::perms(0644));
  log.append("admin", kFileDelete, "Deleted path 'a' in instance 'b'");
  EXPECT_EQ(tests::mode_of(log.path()), 0600u);
  EXPECT_EQ(tests::read_file(log.path()),
            "[2026-12-14T08:34:57+00:00] [USER:admin] [file_save] Saved file 'a' in instance 'b'\n"
            "[2026-12-14T08:34:57+00:00] [USER:admin] [file_delete] Deleted path 'a' in instance 'b'\n");
}

// The fraction has zero, three, six or nine digits, whichever is the shortest that loses nothing.
// One millisecond fits in three (".001"), while 10 ns needs all nine (".000000010").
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
  // Brackets delimit the fields, so they are escaped along with control bytes; the backslash is
  // doubled so that typed text cannot be mistaken for an escape. Bytes of non-ASCII characters
  // pass through unchanged. The NUL case gives its length, 4, because a view built from the
  // literal alone would end before the zero byte.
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
  // Both the name and the detail carry text shaped like a whole entry. The file must still hold
  // one line, with the line breaks and brackets of both fields written as escapes.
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
  // Thirty characters of three bytes make 90 bytes, well over the cap. Twenty-one of them fill 63
  // bytes and a 22nd would end at 66, so 63 bytes are kept.
  for (int i = 0; i < 30; ++i) long_wide += "\u2713";
  // The cap counts the bytes of the name before escaping. Sixty-three letters and "]" are exactly
  // 64 bytes, so the bracket stays and is shown as four characters, 67 in all. Sixty-three letters
  // and a two-byte character come to 65, so that character is dropped whole.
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
    // Time, user and action account for three pairs of brackets and the detail here has none, so a
    // further raw bracket could only have come from the name.
    EXPECT_EQ(std::ranges::count(line, '['), 3) << line;
    EXPECT_EQ(std::ranges::count(line, ']'), 3) << line;
  }
}

// One pasted frame must not grow the log by its own size: a field is cut to
// kAuditFieldBytes, note included, at a character boundary.
TEST(AuditLogTest, LongFieldsAreCutWithTheirLengthNoted) {
  std::string ticks;
  for (int i = 0; i < 2000; ++i) ticks += "\u2713";
  // Unlike the cap on names, this limit applies to the escaped text: the raw field is exactly at
  // the limit, but its newline is written as two characters, which takes it one byte over.
  const std::string near_limit = std::string(kAuditFieldBytes - 1, 'x') + "\n";  // 1025 bytes escaped
  struct Case {
    std::string field;
    std::string shown_prefix;  // what the cut field starts with
    bool cut;
  };
  const Case cases[] = {
      {std::string(kAuditFieldBytes, 'x'), std::string(kAuditFieldBytes, 'x'), false},
      {std::string(kAuditFieldBytes + 1, 'x'), "xxxx", true},
      {std::string(60 * 1024, 'x'), "xxxx", true},
      {std::string(60 * 1024, '\n'), "\\n\\n", true},
      {ticks, "\u2713\u2713", true},
      {near_limit, "xxxx", true},
  };
  for (const auto& [field, prefix, cut] : cases) {
    const std::string shown = shown_audit_field(field);
    EXPECT_LE(shown.size(), kAuditFieldBytes) << field.size();
    EXPECT_TRUE(shown.starts_with(prefix)) << field.size();
    // The note gives the raw size of the field, not its escaped size, so 61440 newlines are
    // reported as 61440 bytes.
    const std::string note = fmt::format(" ... (cut from {} bytes)", field.size());
    EXPECT_EQ(shown.ends_with(note), cut) << shown;
    if (cut) {
      // Nothing of a character is left half, no escape split: what precedes
      // the note is the escaped form of a whole prefix of the field.
      const std::string body = shown.substr(0, shown.size() - note.size());
      // The cut must also not waste room. The longest unit that cannot be split, an escape such as
      // "\x5b" or a four-byte character, takes four bytes, so at most three may stay unused before
      // the note.
      EXPECT_GT(body.size(), kAuditFieldBytes - note.size() - 4);
      bool matches_a_prefix = false;
      // Tries prefixes one byte longer each round and gives up once the escaped text outgrows the
      // body. That keeps the 60 KiB fields to about a thousand rounds.
      for (std::size_t n = 0; n <= field.size() && !matches_a_prefix; ++n) {
        const std::string escaped = escape_audit_field(std::string_view(field).substr(0, n));
        if (escaped.size() > body.size()) break;
        matches_a_prefix = escaped == body;
      }
      EXPECT_TRUE(matches_a_prefix) << field.size();
    }
  }

  tests::TempDir temp;
  AuditLog log(temp / "audit.log", fixed_clock(kWholeSecondNanos + 123'456'789));
  log.append("admin", kConsoleCommand, "say " + std::string(60 * 1024, 'a'));
  const std::string written = tests::read_file(log.path());
  // Stamp, user and action with their spaces take 69 bytes here; 1024 for the detail and one for
  // the newline make 1094 at most, inside the bound.
  EXPECT_LE(written.size(), 1126u);  // 1.1 KiB
  EXPECT_TRUE(written.ends_with(" ... (cut from 61444 bytes)\n")) << written;
}

// Each file holds at most the rotation size; four older files are kept, the
// newest entries in audit.log, the oldest surviving ones in audit.log.4.
TEST(AuditLogTest, RotationKeepsFourOlderFiles) {
  tests::TempDir temp;
  const auto path = temp / "audit.log";
  // Two-digit numbers give all the entries the same length, so one measured line stands for each
  // of them and a file holds exactly two.
  const auto line_size = format_audit_line(at(kWholeSecondNanos), "admin", kFileSave, "entry 00").size();
  AuditLog log(path, fixed_clock(kWholeSecondNanos), AuditRotation{.max_bytes = 2 * line_size, .kept = 4});
  // Twenty entries fill ten files, but only the current one and four older ones remain, so entries
  // 00 to 09 are gone at the end.
  for (int i = 0; i < 20; ++i) log.append("admin", kFileSave, fmt::format("entry {:02}", i));

  // Reduces each line to its last two characters, the entry number, in file order.
  const auto entries_of = [](const fs::path& file) {
    std::vector<std::string> entries;
    std::istringstream lines(tests::read_file(file));
    for (std::string line; std::getline(lines, line);) entries.push_back(line.substr(line.size() - 2));
    return entries;
  };
  using Entries = std::vector<std::string>;
  EXPECT_EQ(entries_of(path), (Entries{"18", "19"}));
  EXPECT_EQ(entries_of(temp / "audit.log.1"), (Entries{"16", "17"}));
  EXPECT_EQ(entries_of(temp / "audit.log.2"), (Entries{"14", "15"}));
  EXPECT_EQ(entries_of(temp / "audit.log.3"), (Entries{"12", "13"}));
  EXPECT_EQ(entries_of(temp / "audit.log.4"), (Entries{"10", "11"}));
  EXPECT_FALSE(fs::exists(temp / "audit.log.5"));
  // The oldest file has been moved along four times and must still be private.
  EXPECT_EQ(tests::mode_of(temp / "audit.log.4"), 0600u);
}

TEST(AuditLogTest, UnwritableLocationDropsEntriesQuietly) {
  tests::TempDir temp;
  // A regular file stands where the log needs a directory, so nothing can be opened beneath it.
  // The append has no result to inspect; the test asks that it returns normally and leaves that
  // file alone.
  temp.write("not-a-folder", "x");
  AuditLog log(temp / "not-a-folder" / "audit.log");
  log.append("alice", kLogout, "Session terminated");
  EXPECT_EQ(tests::read_file(temp / "not-a-folder"), "x");
}

TEST(AuditLogTest, SymbolicLinkAtThePathIsNotFollowed) {
  tests::TempDir temp;
  // The target exists and is empty, so an entry written through the link would show up in it.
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
    // The thread number is copied because the loop variable changes while the threads run. The log
    // is shared by reference and outlives them, since all are joined before the file is read.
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
  // Lines may come in any order, but a torn or merged line would break the prefix, the suffix or
  // this total of 200.
  EXPECT_EQ(count, kThreads * kEntriesEach);
}

}  // namespace
}  // namespace dravik::server::audit

/*
 * Builds or opens zip archives and compares the pack check's exact refusal text, or its summary,
 * with what each archive should give. An archive is opened as a file descriptor and handed over
 * with a budget and a strict flag; the result is then flattened to one string for the refusal
 * tables. Unsafe names, broken archives and exceeded limits are refused with or without the flag,
 * while the list of allowed file types applies only with it. Because whole messages are compared,
 * a change of wording or of the order of the checks shows up here.
 */
#include "server/services/packs/pack_archive_check.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::archive::ArchiveBudget;
using tests::ZipMember;
using ::testing::ElementsAre;

// The fixtures folder comes from a macro that the build has to define as a path string.
fs::path zip_fixture(std::string_view name) { return fs::path(DRAVIK_FIXTURES_DIR) / "zip" / name; }

// The descriptor is moved into the call, which then owns it, so each check opens the archive
// afresh. Without a budget argument the limits for pack imports apply.
std::expected<PackArchiveSummary, core::metadata::PackError> check(const fs::path& archive, bool strict,
                                                                   const ArchiveBudget& budget =
                                                                       ArchiveBudget::for_pack_import()) {
  core::fs::OwnedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  // An EXPECT is used because gtest's fatal ASSERT macros work only in functions returning void.
  EXPECT_TRUE(fd.valid()) << archive;
  return sanitize_resource_pack_zip(std::move(fd), archive.filename().string(), budget, strict);
}

// An accepted archive becomes the word "accepted", so a table case that should have been refused
// fails with a readable difference instead of reading the error of a result that has none.
std::string refusal_of(const std::expected<PackArchiveSummary, core::metadata::PackError>& result) {
  return result ? "accepted" : result.error().text();
}

// Each member holds one byte, which lets the summary test expect the total size to equal the
// number of files.
std::vector<ZipMember> files(std::initializer_list<std::string_view> names) {
  std::vector<ZipMember> members;
  for (auto name : names) members.push_back({.name = std::string(name), .content = "x"});
  return members;
}

constexpr std::string_view kTraversal = "Path traversal or dangerous component detected";

std::string violation(std::string_view entry, std::string_view reason) {
  return fmt::format("Security violation in pack entry '{}': {}", entry, reason);
}

// The bomb's ratio is its decompressed size over its packed size: 8388608 / 8157 is about 1028.4,
// reported as 1028:1 and far above the ceiling of 200:1.
TEST(PackArchiveCheck, HostileFixturesAreRefusedWhateverTheOrigin) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"slip_parent.zip", violation("../evil", kTraversal)},
      {"slip_absolute.zip", violation("/abs", kTraversal)},
      {"bomb.zip",
       "Archive resource limit or structure error: Decompression ratio 1028:1 exceeds ceiling 200:1 "
       "(8388608 decompressed from 8157 bytes; potential zip bomb)"},
      {"encrypted.zip", "Corrupted or invalid ZIP archive: unsupported Zip archive: Password required to decrypt file"},
      {"truncated.zip",
       "Corrupted or invalid ZIP archive: no end of central directory record found; this is not a ZIP archive"},
  };
  for (const auto& [fixture, text] : cases) {
    for (bool strict : {true, false}) {
      EXPECT_EQ(refusal_of(check(zip_fixture(fixture), strict)), text) << fixture << " strict " << strict;
    }
  }
}

// Unsafe names are tested without the strict flag to show that they are refused anyway; the file
// type cases need it. Junk names match by exact case: "thumbs.db" is judged as an ordinary file
// with the extension .db. The name with a zero byte is given its length, 7, because a plain
// literal would end at that byte.
TEST(PackArchiveCheck, BuiltArchivesAreRefused) {
  tests::TempDir dir;
  struct Case {
    std::vector<ZipMember> members;
    bool strict;
    std::string text;
  } cases[] = {
      {{}, false, "Pack archive contains no files"},
      {files({"assets/", "__MACOSX/._pack.png", "sub/.DS_Store"}), false, "Pack archive contains no files"},
      {files({"pack.png", "../evil.png"}), false, violation("../evil.png", kTraversal)},
      {files({"/abs.png"}), false, violation("/abs.png", kTraversal)},
      {files({""}), false, violation("", kTraversal)},
      // A junk or folder name is judged for safety before it is skipped.
      {files({"../__MACOSX/"}), false, violation("../__MACOSX/", kTraversal)},
      {files({"..\\evil.png"}), false, violation("..\\evil.png", kTraversal)},
      {files({"a\\..\\..\\evil.png"}), false, violation("a\\..\\..\\evil.png", kTraversal)},
      {files({"C:/evil.png"}), false, violation("C:/evil.png", kTraversal)},
      {files({std::string_view("a\0b.png", 7)}), false, violation(std::string_view("a\0b.png", 7), kTraversal)},
      {files({"pack.mcmeta", "assets/run.EXE"}), true,
       violation("assets/run.EXE", "Extension '.exe' is not in the allowed resource pack whitelist")},
      {files({"Makefile"}), true, violation("Makefile", "Files without a whitelisted extension are forbidden")},
      {files({"thumbs.db"}), true, violation("thumbs.db", "Extension '.db' is not in the allowed resource pack whitelist")},
      {files({".hidden"}), true, violation(".hidden", "Files without a whitelisted extension are forbidden")},
  };
  for (const auto& [members, strict, text] : cases) {
    const auto archive = tests::write_zip(dir / "pack.zip", members);
    // The last member names the case on failure. An empty list has no last member, so it needs its
    // own label.
    EXPECT_EQ(refusal_of(check(archive, strict)), text) << (members.empty() ? "(none)" : members.back().name);
  }
}

// In the first case five of ten entries count: pack.mcmeta, pack.png, a.PNG, README and LICENSE.
// The folder, Thumbs.db, .DS_Store, the __MACOSX entry and .gitignore are skipped. Extensions come
// out in lower case, sorted and without repeats, and files without one add nothing to that list.
TEST(PackArchiveCheck, AcceptedArchivesAreSummarised) {
  tests::TempDir dir;
  struct Case {
    std::vector<ZipMember> members;
    bool strict;
    std::vector<std::string> extensions;
    std::uint64_t files;
  } cases[] = {
      {files({"pack.mcmeta", "pack.png", "assets/", "assets/minecraft/textures/a.PNG", "README", "LICENSE",
              "sub/Thumbs.db", "x/.DS_Store", "__MACOSX/pack.png", ".gitignore"}),
       true, {"mcmeta", "png"}, 5},
      {files({"shaders/composite.fsh", "shaders/composite.vsh", "shaders/lib/common.glsl"}), true,
       {"fsh", "glsl", "vsh"}, 3},
      // Packs from a platform are not held to the file types.
      {files({"assets/run.EXE", "Makefile", "thumbs.db"}), false, {"db", "exe"}, 3},
  };
  for (const auto& [members, strict, extensions, count] : cases) {
    const auto archive = tests::write_zip(dir / "pack.zip", members);
    const auto summary = check(archive, strict);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->extensions, extensions);
    EXPECT_EQ(summary->file_count, count);
    // Skipped entries also hold a byte each, so this equality shows that they are left out of the
    // size as well as the count.
    EXPECT_EQ(summary->total_uncompressed, count);
  }
}

TEST(PackArchiveCheck, EntryCountIsJudgedBeforeAnyEntry) {
  tests::TempDir dir;
  std::vector<ZipMember> members;
  // Exactly 50000 entries sit on the limit and must still pass. They are empty so that only their
  // number can matter.
  for (int i = 0; i < 50'000; ++i) members.push_back({.name = fmt::format("f{}.png", i), .content = ""});
  EXPECT_TRUE(check(tests::write_zip(dir / "full.zip", members), true));
  // The extra entry is unsafe too, but the count refuses the archive first.
  members.push_back({.name = "../evil.png", .content = ""});
  EXPECT_EQ(refusal_of(check(tests::write_zip(dir / "over.zip", members), true)),
            "Archive resource limit or structure error: Archive file tally (50001) exceeds maximum allowance of "
            "50000 entries");
}

TEST(PackArchiveCheck, RecordedSizesAreHeldToTheByteLimit) {
  tests::TempDir dir;
  // The byte limit is lowered to 1000 so that tiny archives can exceed it; the ratio of 200 and
  // the 50000 entries stay at the values seen in the other tests' messages.
  const ArchiveBudget budget(1000, 200, 50'000);
  // Neither file passes the limit alone, but the recorded sizes add up to 600 + 600 = 1200. Each
  // really holds one byte, so the refusal rests on what the archive claims.
  const auto two = tests::write_zip(dir / "two.zip", {{.name = "a.png", .content = "a", .declared_size = 600},
                                                      {.name = "b.png", .content = "b", .declared_size = 600}});
  EXPECT_EQ(refusal_of(check(two, true, budget)),
            "Archive resource limit or structure error: Archive payload (1200 bytes) breaches uncompressed ceiling "
            "of 1000 bytes");
  const auto one = tests::write_zip(dir / "one.zip", {{.name = "a.png", .content = "a", .declared_size = 1200},
                                                      {.name = "../b.png", .content = "b"}});
  // A single file past the limit is refused at that file, before the next entry is looked at.
  EXPECT_EQ(refusal_of(check(one, true, budget)),
            "Archive resource limit or structure error: Archive payload (1200 bytes) breaches uncompressed ceiling "
            "of 1000 bytes");
}

TEST(PackEntryNames, SafeNamesStayInsideThePack) {
  // A "." or an empty component does not lead out of the pack. A colon is refused only after a
  // single leading letter, as in a drive name, so "ab:c.png" passes and "c:x" below does not.
  for (std::string_view name : {"pack.png", "a/b/c.png", "./a.png", "a//b.png", "ab:c.png"}) {
    EXPECT_TRUE(is_safe_pack_entry_name(name)) << name;
  }
  // A ".." is refused wherever it stands, even in "a/../b", which would resolve to a place inside
  // the pack. Backslashes count as separators on each platform.
  for (std::string_view name : {"", "/", "..", "a/../b", "..\\a", "\\a\\..\\..\\b", "c:x", "Z:\\x"}) {
    EXPECT_FALSE(is_safe_pack_entry_name(name)) << name;
  }
}

}  // namespace
}  // namespace dravik::server::services

/*
 * Settles which archive entry names become relative paths and which are refused, and how a
 * destination folder is created and resolved. The name cases are plain strings, while the folder
 * cases work on a real temporary directory. Failures come back as values carrying a message.
 */
#include "core/archive/archive_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::archive {
namespace {

// Empty and "." parts are dropped. A single ".." refuses the whole name, even in "a/../b", which
// would stay inside. Absolute names and names with nothing left are refused too.
TEST(NormalizeArchivePathTest, KeepsOnlyOrdinaryComponents) {
  struct Case {
    const char* name;
    std::optional<const char*> expected;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"dir//sub/./file.txt/", "dir/sub/file.txt"},
      {"./leading/dot", "leading/dot"},
      {"folder/", "folder"},
      {"a\\..\\b", "a\\..\\b"},  // a backslash is an ordinary character here
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"/./", std::nullopt},
      {"..", std::nullopt},
      {"../evil", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"/abs", std::nullopt},
      {"//double/abs", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_archive_path(c.name);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name;
      // Compares the raw text, because path equality would treat "dir//sub" and "dir/sub" as the
      // same.
      EXPECT_EQ(got->native(), *c.expected) << c.name;
      EXPECT_TRUE(is_safe_archive_path(c.name));
    } else {
      EXPECT_FALSE(got) << c.name << " gave " << got->native();
      EXPECT_FALSE(is_safe_archive_path(c.name));
    }
  }
}

TEST(CanonicalizeOrCreateDirTest, CreatesMissingFoldersAndResolvesLinks) {
  tests::TempDir tmp;
  // The temporary directory may itself lie behind a link, so expected paths are built from its
  // resolved form.
  const auto canonical_tmp = std::filesystem::canonical(tmp.path());
  auto created = canonicalize_or_create_dir(tmp / "x/y/z");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, canonical_tmp / "x/y/z");
  EXPECT_TRUE(std::filesystem::is_directory(*created));

  std::filesystem::create_directory_symlink(canonical_tmp / "x", tmp / "alias");
  auto through_link = canonicalize_or_create_dir(tmp / "alias/y/../y/z");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, canonical_tmp / "x/y/z");
}

TEST(CanonicalizeOrCreateDirTest, ReportsWhyItCannotCreate) {
  tests::TempDir tmp;
  // A regular file where a parent folder is needed makes creation fail whatever the user's
  // permissions.
  tmp.write("file", "not a folder");
  auto failed = canonicalize_or_create_dir(tmp / "file/sub");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Cannot create folder " + (tmp / "file/sub").native() + ": "))
      << failed.error().message;
  EXPECT_TRUE(failed.error().code);
}

TEST(ZipSlipErrorTest, NamesThePath) {
  EXPECT_EQ(zip_slip_error("/srv/backup/../../etc/passwd").message,
            "Zip slip path traversal rejected: /srv/backup/../../etc/passwd");
}

}  // namespace
}  // namespace dravik::core::archive

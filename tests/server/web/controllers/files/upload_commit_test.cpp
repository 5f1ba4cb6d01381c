// The held parts of an upload asked not to replace go in all or none: a
// name taken before the renames refuses them all, and one taken while they
// run (here: twice in one upload), or a part whose temporary file was taken
// away, takes back those already renamed in.

#include "server/web/controllers/files/upload_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using server::web::controllers::files::HeldPart;
using server::web::controllers::files::JailedPath;
using server::web::controllers::files::place_held_parts;

// Every name in `folder` with its bytes, sorted.
std::vector<std::pair<std::string, std::string>> contents(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UploadCommitTest, PartsGoInAllOrNone) {
  struct Case {
    std::string_view label;
    std::vector<std::string> on_disk;
    std::vector<std::string> parts;
    std::string refused;  // the 409's name; empty: all placed
    std::optional<std::size_t> taken_away = std::nullopt;  // the part whose temporary file is removed first
  };
  const Case cases[] = {
      {"all free", {}, {"a", "b"}, ""},
      {"one taken before", {"b"}, {"a", "b", "c"}, "b"},
      {"taken by an earlier part while renaming", {}, {"a", "b", "a"}, "a"},
      {"a temporary file taken away", {}, {"a", "b", "c"}, "b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const JailedPath folder{fs::canonical(dir.path()), "up"};
    fs::create_directories(folder.absolute());
    for (const auto& name : c.on_disk) dir.write("up/" + name, "old " + name);
    const auto before = contents(folder.absolute());
    auto written_in = core::fs::TempFolder::open(folder.root, folder.rel);
    ASSERT_TRUE(written_in) << written_in.error().message;
    std::vector<HeldPart> parts;
    for (const auto& name : c.parts) {
      auto file = core::fs::TempFile::create_in(*written_in, core::fs::kTempPrefix, 0644);
      ASSERT_TRUE(file) << file.error().message;
      ASSERT_TRUE(file->append("new " + name));
      ASSERT_TRUE(file->close());
      parts.push_back(HeldPart{name, std::move(*file)});
    }
    if (c.taken_away) fs::remove(folder.root / parts[*c.taken_away].file.path());
    auto placed = place_held_parts(folder, **written_in, parts);
    parts.clear();
    if (c.refused.empty()) {
      ASSERT_TRUE(placed) << placed.error().message();
      std::vector<std::pair<std::string, std::string>> expected;
      for (const auto& name : c.parts) expected.emplace_back(name, "new " + name);
      EXPECT_EQ(contents(folder.absolute()), expected);
      continue;
    }
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().status(), 409u);
    EXPECT_EQ(placed.error().message(),
              c.taken_away ? "Cannot write up/" + c.refused + ": its temporary file was replaced before it was put in place"
                           : "up/" + c.refused + " already exists.");
    EXPECT_EQ(contents(folder.absolute()), before) << "no part left, no temporary file";
  }
}

}  // namespace
}  // namespace dravik::tests

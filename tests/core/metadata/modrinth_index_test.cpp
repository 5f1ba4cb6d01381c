/*
 * Packs index texts into .mrpack archives and checks which mods read_modrinth_index lists, or how
 * it words a refusal. Well-formed JSON of an unexpected shape gives a shorter or empty list, while
 * a missing, unreadable or unparsable index is an error. The fixture's read() does the packing, so
 * a case consists of just the archive members and the expected outcome.
 */
#include "core/metadata/modrinth_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::core::metadata {
namespace {

using tests::ZipMember;

class ModrinthIndexTest : public ::testing::Test {
 protected:
  // The counter gives each archive its own file name, so a test can call this repeatedly without
  // overwriting an earlier pack.
  std::expected<ModrinthIndex, std::string> read(const std::vector<ZipMember>& members) {
    return read_modrinth_index(tests::write_zip(folder_ / ("pack" + std::to_string(count_++) + ".mrpack"), members));
  }

  tests::TempDir folder_;
  int count_ = 0;
};

std::vector<std::string> names(const ModrinthIndex& index) {
  std::vector<std::string> out;
  // A mod's name is its path behind "mods/": "mods/sub/b.jar" gives "sub/b.jar", and the bare
  // "mods/" gives an empty name.
  for (const ModpackMod& mod : index.mods) out.push_back(mod.name);
  return out;
}

TEST_F(ModrinthIndexTest, OnlyModsWithAnAddressAreListedInIndexOrder) {
  // Four of the ten entries survive. Paths outside "mods/" go, and so does "Mods/upper.jar", as
  // case matters. An entry needs a string as its first download: an empty list does not do, nor
  // does [7, ...] even though an address follows the 7. A bare string in place of an object is
  // skipped.
  const std::string index = R"({"formatVersion":1,"files":[
    {"path":"mods/a.jar","hashes":{"sha1":"AB12","sha512":"CD34"},"downloads":["https://cdn.modrinth.com/a.jar","https://x/a"]},
    {"path":"config/c.toml","hashes":{"sha1":"00"},"downloads":["https://cdn.modrinth.com/c.toml"]},
    {"path":"resourcepacks/d.zip","downloads":["https://cdn.modrinth.com/d.zip"]},
    {"path":"Mods/upper.jar","downloads":["https://cdn.modrinth.com/u.jar"]},
    {"path":"mods/no-downloads.jar","downloads":[]},
    {"path":"mods/number-download.jar","downloads":[7,"https://cdn.modrinth.com/n.jar"]},
    {"path":"mods/sub/b.jar","hashes":{"sha1":5},"env":{"client":"required","server":"unsupported"},"downloads":["https://cdn.modrinth.com/b.jar"]},
    {"path":"mods/","downloads":["https://cdn.modrinth.com/empty"]},
    "mods/not-an-object.jar",
    {"path":"mods/e.jar","env":{"server":"optional"},"downloads":["u"]}]})";
  auto read_index = read({{"overrides/config/x.toml", "x=1"}, {"modrinth.index.json", index, true}});
  ASSERT_TRUE(read_index) << read_index.error();
  EXPECT_EQ(names(*read_index), (std::vector<std::string>{"a.jar", "sub/b.jar", "", "e.jar"}));
  const ModpackMod& a = read_index->mods[0];
  EXPECT_EQ(a.url, "https://cdn.modrinth.com/a.jar");
  // Hashes are lowered to one case, so "AB12" is listed as "ab12".
  EXPECT_EQ(a.sha1, "ab12");
  EXPECT_EQ(a.sha512, "cd34");
  EXPECT_FALSE(a.server_unsupported);
  const ModpackMod& b = read_index->mods[1];
  // A hash of the wrong type is treated like an absent one and does not cost the mod its place.
  EXPECT_EQ(b.sha1, std::nullopt);
  EXPECT_EQ(b.sha512, std::nullopt);
  EXPECT_TRUE(b.server_unsupported);
  // Of the server values, "unsupported" sets the flag; "optional" does not, nor does a missing
  // env.
  EXPECT_FALSE(read_index->mods[3].server_unsupported);
}

TEST_F(ModrinthIndexTest, IndexWithoutFilesListsNothing) {
  for (const std::string index : {R"({"formatVersion":1})", R"({"files":{}})", "[]", "3"}) {
    auto read_index = read({{"modrinth.index.json", index}});
    ASSERT_TRUE(read_index) << index << ": " << read_index.error();
    EXPECT_TRUE(read_index->mods.empty()) << index;
  }
}

TEST_F(ModrinthIndexTest, RefusalsNameWhatWasWrong) {
  struct Case {
    std::vector<ZipMember> members;
    std::string message_start;
  };
  // The blanks alone fill the cap, so the closing brackets lie beyond it and the parser sees a
  // list that does not end.
  const std::string over_cap = R"({"files":[)" + std::string(kModrinthIndexCap, ' ') + "]}";
  // The index must stand at the root of the archive under its exact name, case included. In the
  // last row a size of 3 is given for a text of 12 characters, which fails in reading, before any
  // parsing.
  const Case cases[] = {
      {{{"index.json", "{}"}}, "Invalid .mrpack: missing modrinth.index.json"},
      {{{"sub/modrinth.index.json", "{}"}}, "Invalid .mrpack: missing modrinth.index.json"},
      {{{"Modrinth.Index.json", "{}"}}, "Invalid .mrpack: missing modrinth.index.json"},
      {{{"modrinth.index.json", "{\"files\": \"\xff\"}"}}, "Failed to read modrinth.index.json: stream did not contain valid UTF-8"},
      {{{"modrinth.index.json", "{\"files\": ["}}, "Invalid modrinth.index.json: EOF while parsing a list at line 1 column 11"},
      {{{"modrinth.index.json", over_cap, true}}, "Invalid modrinth.index.json: EOF while parsing a list"},
      {{{"modrinth.index.json", R"({"files":[]})", false, 3}}, "Failed to read modrinth.index.json: "},
  };
  for (const Case& c : cases) {
    auto read_index = read(c.members);
    ASSERT_FALSE(read_index) << c.message_start;
    EXPECT_TRUE(read_index.error().starts_with(c.message_start)) << read_index.error();
  }
}

TEST_F(ModrinthIndexTest, BytesThatAreNoArchiveAreRefusedAsSuch) {
  const auto path = folder_.write("not.mrpack", "<html>Not Found</html>");
  auto read_index = read_modrinth_index(path);
  ASSERT_FALSE(read_index);
  EXPECT_TRUE(read_index.error().starts_with("Invalid .mrpack: ")) << read_index.error();
  // The refusal for a missing index opens with the same words, so the prefix check alone would not
  // tell the two apart.
  EXPECT_NE(read_index.error(), "Invalid .mrpack: missing modrinth.index.json");
}

}  // namespace
}  // namespace dravik::core::metadata

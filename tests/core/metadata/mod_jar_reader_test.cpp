/*
 * Writes small jars into a temporary folder and reads them back with read_mod_jar_metadata,
 * covering the whole path from archive to metadata and icon. The cases settle which descriptor
 * wins, where the icon is looked for, how jars nested inside a jar are searched and which error
 * kind a failure carries. Several archives are built to be oversized, highly compressed or wrong
 * about their own sizes, so the read limits are exercised along with the parsing. file_stem, which
 * turns a path into a name, has its own table at the end.
 */
#include "core/metadata/mod_jar_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/base64.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::core::metadata {
namespace {

using tests::ZipMember;

// A PNG signature followed by plain text. Icon bytes are compared but not decoded, so no real
// picture is needed.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n icon bytes";
constexpr std::string_view kFabric = R"({"id":"fab","name":"Fab","version":"1.0","icon":"assets/fab/icon.png"})";
// Serves for both Forge and NeoForge: the member name it is stored under decides the loader.
constexpr std::string_view kForgeToml = "[[mods]]\nmodId=\"forged\"\nversion=\"2.0\"\nlogoFile=\"logo.jpg\"\n";

// Builds the form in which an icon is expected: the picture itself, embedded as a base64 data URL.
std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + text::base64_encode(bytes);
}

class ModJarReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path jar(const std::string& name, const std::vector<ZipMember>& members) const {
    return tests::write_zip(folder_ / name, members);
  }

  tests::TempDir folder_;
};

TEST_F(ModJarReaderTest, EachLoaderKindIsRecognisedWithItsIcon) {
  // An icon of nullopt means that the metadata is found but no picture is attached.
  struct Case {
    std::vector<ZipMember> members;
    std::string id;
    ModJarLoader loader;
    std::optional<std::string> icon;
  };
  // With both descriptors present fabric.mod.json wins, and that row has no icon because the
  // declared file is absent from the jar. The mcmod.info row ignores its icon.png. In the "/a.gif"
  // row the key "128" is tried before "16", so the empty file is met first. The "big.PNG" file is
  // one byte over 512 KiB, which sends the search on to the root icon.png. Endings match in either
  // case, as "a.SVG" shows.
  const Case cases[] = {
      {{{"fabric.mod.json", std::string(kFabric), true}, {"assets/fab/icon.png", std::string(kPng), true}},
       "fab", ModJarLoader::Fabric, data_url("image/png", kPng)},
      {{{"META-INF/neoforge.mods.toml", std::string(kForgeToml)}, {"logo.jpg", "jpeg"}},
       "forged", ModJarLoader::NeoForge, data_url("image/jpeg", "jpeg")},
      {{{"META-INF/mods.toml", std::string(kForgeToml)}, {"assets/forged/icon.png", "fallback"}},
       "forged", ModJarLoader::Forge, data_url("image/png", "fallback")},
      {{{"mcmod.info", R"([{"modid":"old"}])"}, {"icon.png", "ignored"}}, "old", ModJarLoader::Forge, std::nullopt},
      {{{"META-INF/mods.toml", std::string(kForgeToml)}, {"fabric.mod.json", std::string(kFabric)}},
       "fab", ModJarLoader::Fabric, std::nullopt},
      // Icons: a leading slash is dropped; empty and oversized files are passed over; unknown endings are PNG.
      {{{"fabric.mod.json", R"({"id":"i","icon":{"16":"/a.gif","128":"empty.png"}})"},
        {"empty.png", ""}, {"a.gif", "gif"}},
       "i", ModJarLoader::Fabric, data_url("image/png", "gif")},
      {{{"fabric.mod.json", R"({"id":"i","icon":"big.PNG"})"}, {"big.PNG", std::string(512 * 1024 + 1, 'x')},
        {"icon.png", "root"}},
       "i", ModJarLoader::Fabric, data_url("image/png", "root")},
      {{{"fabric.mod.json", R"({"id":"i","icon":"a.SVG"})"}, {"a.SVG", "<svg/>"}},
       "i", ModJarLoader::Fabric, data_url("image/svg+xml", "<svg/>")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto path = jar("case" + std::to_string(n++) + ".jar", c.members);
    auto metadata = read_mod_jar_metadata(path);
    ASSERT_TRUE(metadata) << path << ": " << metadata.error().message;
    EXPECT_EQ(metadata->id, c.id) << path;
    EXPECT_EQ(metadata->loader, c.loader) << path;
    EXPECT_EQ(metadata->icon, c.icon) << path;
  }
}

TEST_F(ModJarReaderTest, NestedJarsAreSearchedInDirectoryOrderAndFailuresMoveOn) {
  // The inner jar carries an icon of its own, so the last check can tell whether the icon came
  // from it or from the outer jar.
  const std::string valid_inner =
      tests::build_zip({{"META-INF/mods.toml", "[[mods]]\nmodId=\"inner\"\n"}, {"icon.png", "inner icon"}});
  const std::string bad_utf8_inner = tests::build_zip({{"fabric.mod.json", "{\"id\":\"\xff\"}"}});
  const std::string broken_inner = tests::build_zip({{"META-INF/mods.toml", "[[mods]\n"}});
  // Over 50 MiB: only its start is held, which is no archive, so it is skipped.
  const std::string huge_inner = tests::build_zip(
      {{"padding.bin", std::string(51 * 1024 * 1024, '\0')}, {"META-INF/mods.toml", "[[mods]]\nmodId=\"huge\"\n"}});
  // The outer jar has no descriptor, which is what starts the nested search. The unreadable jars
  // stand ahead of the valid ones, so a search that gave up at its first failure would not reach
  // "inner".
  const auto path = jar("outer.jar", {{"META-INF/jars/huge.jar", huge_inner, true},
                                      {"META-INF/jarjar/bad.jar", bad_utf8_inner},
                                      {"META-INF/jarjar/broken.jar", broken_inner},
                                      {"META-INF/jarjar/notes.txt", valid_inner},
                                      {"META-INF/JARJAR/upper.jar", valid_inner},
                                      {"META-INF/jarjar/lying.jar", valid_inner, true, 10},
                                      {"META-INF/jarjar/deep/inner.jar", valid_inner, true},
                                      {"icon.png", "outer icon"}});
  auto metadata = read_mod_jar_metadata(path);
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->id, "inner");
  EXPECT_EQ(metadata->loader, ModJarLoader::Forge);
  EXPECT_EQ(metadata->icon, data_url("image/png", "inner icon"));
}

// Entries of 50 MiB of zeros inflate far past a jar's ratio: each is cut
// short and passed over, so six of them (more than the walk's bytes if read
// whole) leave the valid jar behind them within reach.
TEST_F(ModJarReaderTest, NestedBombsAreCutShortAtTheRatio) {
  const std::string valid_inner = tests::build_zip({{"META-INF/mods.toml", "[[mods]]\nmodId=\"inner\"\n"}});
  // Exactly the limit for one nested jar, so size alone does not rule these entries out.
  const std::string zeros(kMaxNestedJarBytes, '\0');
  std::vector<ZipMember> members;
  for (int i = 0; i < 6; ++i) members.push_back({"META-INF/jars/zeros" + std::to_string(i) + ".jar", zeros, true});
  // Guards the premise of the test: should the limits change so that six whole entries fit into
  // the walk, finding the inner jar would no longer prove that the entries were cut short.
  ASSERT_GT(6 * kMaxNestedJarBytes, kMaxNestedWalkBytes);
  members.push_back({"META-INF/jars/inner.jar", valid_inner});
  auto metadata = read_mod_jar_metadata(jar("bombs.jar", members));
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->id, "inner");
}

TEST_F(ModJarReaderTest, LibrariesAreNamedAfterTheFileStem) {
  const auto path = jar("lib-1.0.jar.disabled", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nFMLModType: GAMELIBRARY\r\n"}});
  auto metadata = read_mod_jar_metadata(path);
  ASSERT_TRUE(metadata) << metadata.error().message;
  // Only the last extension goes: "lib-1.0.jar.disabled" becomes "lib-1.0.jar". With no descriptor
  // to read, the name repeats the id and the version stays empty.
  EXPECT_EQ(metadata->id, "lib-1.0.jar");
  EXPECT_EQ(metadata->name, "lib-1.0.jar");
  EXPECT_EQ(metadata->version, "");
  EXPECT_EQ(metadata->description, "Library mod");
  EXPECT_EQ(metadata->environment, "both");
  EXPECT_EQ(metadata->loader, ModJarLoader::Forge);
}

TEST_F(ModJarReaderTest, FailuresCarryTheirKind) {
  // Ten thousand opening brackets, to be stopped by the parser's depth limit instead of by the end
  // of the text.
  std::string deep_json;
  for (int i = 0; i < 10000; ++i) deep_json += '[';
  // A prefix is compared because a path or further detail may follow. An empty prefix matches
  // whatever message comes, leaving the kind as the real check.
  struct Case {
    std::string name;
    std::vector<ZipMember> members;
    ModMetadataError::Kind kind;
    std::string message_start;
  };
  // In "both.jar" a broken fabric.mod.json ends the read even though a valid mods.toml lies beside
  // it, whereas the same kind of fault in a nested jar is passed over. Bytes that are not UTF-8
  // count as Io, not Invalid: 0xC3 opens a two-byte character, but a quote follows it. The last
  // two rows give sizes of 5 and 4000 that do not match the real length of kFabric, and either
  // mismatch is an Io failure.
  const Case cases[] = {
      {"plain.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}, ModMetadataError::Kind::Unrecognized,
       "Unknown or unparseable mod jar: "},
      {"empty.jar", {}, ModMetadataError::Kind::Unrecognized, "Unknown or unparseable mod jar: "},
      {"both.jar", {{"fabric.mod.json", "{"}, {"META-INF/mods.toml", std::string(kForgeToml)}},
       ModMetadataError::Kind::Invalid, "Invalid fabric.mod.json: EOF while parsing an object"},
      {"utf8.jar", {{"fabric.mod.json", "{\"id\":\"\xc3\"}"}}, ModMetadataError::Kind::Io,
       "stream did not contain valid UTF-8"},
      {"deep.jar", {{"fabric.mod.json", deep_json}}, ModMetadataError::Kind::Invalid,
       "Invalid fabric.mod.json: recursion limit exceeded"},
      // A 40 MiB file of blanks: only its first 2 MiB are inflated, and they hold no whole value.
      {"bomb.jar", {{"fabric.mod.json", "{\"id\":\"x\"" + std::string(40 * 1024 * 1024, ' ') + "}", true}},
       ModMetadataError::Kind::Invalid, "Invalid fabric.mod.json: EOF while parsing an object"},
      {"understated.jar", {{"fabric.mod.json", std::string(kFabric), true, 5}}, ModMetadataError::Kind::Io, ""},
      {"overstated.jar", {{"fabric.mod.json", std::string(kFabric), true, 4000}}, ModMetadataError::Kind::Io, ""},
  };
  for (const Case& c : cases) {
    const auto path = jar(c.name, c.members);
    auto metadata = read_mod_jar_metadata(path);
    ASSERT_FALSE(metadata) << c.name;
    EXPECT_EQ(metadata.error().kind, c.kind) << c.name << ": " << metadata.error().message;
    EXPECT_TRUE(metadata.error().message.starts_with(c.message_start)) << c.name << ": " << metadata.error().message;
    // Here the full message is known, since it ends in the path of the jar.
    if (c.kind == ModMetadataError::Kind::Unrecognized) {
      EXPECT_EQ(metadata.error().message, "Unknown or unparseable mod jar: " + path.native());
    }
  }

  // Two failures that callers can tell apart: a file that exists but is no archive gives Zip with
  // not_zip set, and a file that is absent gives Io.
  const auto not_zip = folder_.write("not.jar", "just text");
  auto zip = read_mod_jar_metadata(not_zip);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().kind, ModMetadataError::Kind::Zip);
  EXPECT_TRUE(zip.error().not_zip) << "a text file is no archive at all";
  auto missing = read_mod_jar_metadata(folder_ / "missing.jar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModMetadataError::Kind::Io);
}

TEST(FileStemTest, TheLastExtensionIsDropped) {
  // A leading dot starts a name, not an extension, so ".hidden" stays whole. Paths that end in no
  // file name, such as "/" and "dir/..", give an empty stem. The byte 0xFF is not valid UTF-8 and
  // comes out as U+FFFD, the three bytes EF BF BD.
  const std::pair<std::string, std::string> cases[] = {
      {"/mods/a-1.0.jar", "a-1.0"}, {"x.jar.disabled", "x.jar"}, {".hidden", ".hidden"},
      {"noext", "noext"},           {"/", ""},                   {"dir/..", ""},
      {"bad\xff.jar", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

}  // namespace
}  // namespace dravik::core::metadata

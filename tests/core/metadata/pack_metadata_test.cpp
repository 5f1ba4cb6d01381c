/*
 * Checks how a description, a format number and a version are drawn from resource packs and shader
 * packs. The first tests hand text to the parsers and to the version guessing helpers; the later
 * ones read archives and folders from a temporary directory. Much of it concerns fallbacks: when a
 * pack states no version, one is guessed from its texts or its file name. A pack without any
 * metadata is therefore still read successfully, while a missing pack or undecodable metadata is
 * an error.
 */
#include "core/metadata/pack_metadata.hpp"

#include <gtest/gtest.h>

#include "core/json/parser.hpp"
#include "core/metadata/pack_extractor.hpp"
#include "core/metadata/version_guess.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::core::metadata {
namespace {

using Opt = std::optional<std::string>;

TEST(PackMcmetaTest, FormatDescriptionAndVersionFollowTheirRules) {
  // The file name is one source for the version guess; nullopt leaves it out, so a row can test
  // the other sources alone.
  struct Case {
    std::string text;
    std::optional<std::string> file_name;
    Opt description;
    Opt version;
    std::optional<std::uint32_t> format;
  };
  // Format text may carry a plus sign, but no minus sign or blank. A JSON number keeps its low 32
  // bits: 4294967311 is 2^32 + 15 and gives 15, while text too large for 32 bits gives none. A
  // file name with a version beats the format, so "1.20.1" wins over "v1". A version inside pack
  // hides the outer one even when it is no string: with 3 there, "8" is not used and the
  // description supplies "v9.9".
  const Case cases[] = {
      {R"({"pack":{"pack_format":15,"description":"Faithful"}})", "faithful.zip", "Faithful", "v15", 15},
      {R"({"pack_format":"15","description":"x"})", std::nullopt, "x", "v15", 15},
      {R"({"pack":{"pack_format":"+15"}})", std::nullopt, std::nullopt, "v15", 15},
      {R"({"pack":{"pack_format":"-1"}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"pack_format":" 15"}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"pack_format":15.0}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"pack_format":-3}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"pack_format":4294967311}})", std::nullopt, std::nullopt, "v15", 15},
      {R"({"pack":{"pack_format":"4294967296"}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"description":"  "}})", "pack.zip", std::nullopt, std::nullopt, std::nullopt},
      {R"({"pack":{"description":"Version: 2.4 for 1.20"}})", std::nullopt, "Version: 2.4 for 1.20", "2.4", std::nullopt},
      {R"({"pack":{"description":"release r3.0 now"}})", std::nullopt, "release r3.0 now", "r3.0", std::nullopt},
      {R"({"pack":{"version":" 7.1 ","description":"v9.9"},"version":"8"})", std::nullopt, "v9.9", "7.1", std::nullopt},
      {R"({"pack":{"version":3,"description":"v9.9"},"version":"8"})", std::nullopt, "v9.9", "v9.9", std::nullopt},
      {R"({"pack":{"pack_format":1},"version":"8"})", std::nullopt, std::nullopt, "8", 1},
      {R"({"pack":{"pack_format":1}})", "pack_1.20.1-forge.zip", std::nullopt, "1.20.1", 1},
      {R"({"pack":[1]})", "mypack-r2.1.zip", std::nullopt, "r2.1", std::nullopt},
      {R"({"pack":{"description":[{"text":"Hello "},"World",{"text":" a ","extra":[" b ",{"text":"c"}]},5]}})",
       std::nullopt, "HelloWorlda bc", std::nullopt, std::nullopt},
      {R"({"pack":{"description":{"text":"Hello ","extra":["World"]}}})", std::nullopt, "Hello World", std::nullopt,
       std::nullopt},
  };
  // In the array row the pieces are trimmed before they are joined: "Hello " gives "Hello", and
  // the extras " b " and "c" give "bc". The text " a " keeps its blanks until "bc" is appended,
  // then the whole is trimmed to "a bc", which makes "HelloWorlda bc". A lone object joins its
  // text and extras the same way, so "Hello World" keeps its inner blank.
  for (const Case& c : cases) {
    auto parsed = parse_pack_mcmeta(c.text, c.file_name);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->description, c.description) << c.text;
    EXPECT_EQ(parsed->version, c.version) << c.text;
    EXPECT_EQ(parsed->pack_format, c.format) << c.text;
  }
  auto broken = parse_pack_mcmeta("{", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ModMetadataError::Kind::Invalid);
  EXPECT_EQ(broken.error().message, "Malformed pack.mcmeta JSON: EOF while parsing an object at line 1 column 1");
}

TEST(ShadersPropertiesTest, VersionKeysStopTheWalkAndCommentsGiveTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> file_name;
    Opt version;
    Opt description;
  };
  // The key matches in either case, and an empty "version=" does not stop the walk. Once 1.3 is
  // found the walk ends, so the description below it is not read. Several description comments are
  // joined with a blank. A version in a comment beats the file name: "v4.7.2" wins over
  // "x-1.0.zip". The last row shows a guess that takes the whole word "screen=1.5".
  const Case cases[] = {
      {"# Description: Soft shadows\n// description: Fast\nprofile.LOW=a\n", std::nullopt, std::nullopt,
       "Soft shadows Fast"},
      {"version=\n VERSION = 1.3 \n# Description: after\n", std::nullopt, "1.3", std::nullopt},
      {"# Complementary v4.7.2\r\nsun=true\n", "x-1.0.zip", "v4.7.2", std::nullopt},
      {"a=b\n", "shader_v1.2.zip", "v1.2", std::nullopt},
      {"a=b\n", "shader.zip", std::nullopt, std::nullopt},
      {"#description:\nscreen=1.5 ok\n", std::nullopt, "screen=1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_shaders_properties(c.text, c.file_name);
    EXPECT_EQ(parsed.version, c.version) << c.text;
    EXPECT_EQ(parsed.description, c.description) << c.text;
  }
}

TEST(VersionGuessTest, TextAndFileNamesGiveVersions) {
  // A leading v behind the word "version" is dropped, yet the r behind "release" stays, and so
  // does the closing dot in "3.1.". "120" has no dot, so the search moves on to "vec4(0.5", cut at
  // its comma. A no-break space counts as a blank.
  const std::pair<std::string, Opt> texts[] = {
      {"Version: 2.4 for 1.20", "2.4"},
      {"version v3.1.", "3.1."},
      {"release r3.0", "r3.0"},
      {"for (1.20.1)", "1.20.1"},
      {"#version 120\nvec4(0.5, 1.0)", "vec4(0.5"},
      {"no numbers here", std::nullopt},
      {"version\u00A0 = 5.0", "5.0"},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : texts) EXPECT_EQ(version_from_text(text), version) << text;

  // Names are split at "-", "_" and "+". The ending ".zip" is removed but the mixed-case ".Zip" is
  // not, so it stays attached to the version.
  const std::pair<std::string, Opt> names[] = {
      {"mypack-r2.1.zip", "r2.1"}, {"pack_1.20.1-forge.zip", "1.20.1"}, {"pack-1.2.Zip", "1.2.Zip"},
      {"pack.ZIP", std::nullopt},  {"a+1.0+b", "1.0"},                  {"", std::nullopt},
  };
  for (const auto& [name, version] : names) EXPECT_EQ(version_from_file_name(name), version) << name;

  // A token needs a dot and a digit at its start, after an optional bracket or v. This is stricter
  // than the text search above, which accepts "vec4(0.5" while "a.1" fails here.
  const std::pair<std::string, bool> tokens[] = {
      {"1.2", true}, {"v1.2", true}, {"(1.2)", true}, {"1", false}, {"a.1", false}, {"vx.2", false}, {"", false},
  };
  for (const auto& [token, looks] : tokens) EXPECT_EQ(looks_like_version(token), looks) << token;
}

class PackExtractorTest : public ::testing::Test {
 protected:
  tests::TempDir folder_;
};

TEST_F(PackExtractorTest, ResourcePacksAreReadFromArchivesAndFolders) {
  // The inner pack.mcmeta is stored first and wins over the one at the root, so the order in the
  // archive decides, not the depth.
  const auto nested_first = tests::write_zip(
      folder_ / "pack-2.0.zip", {{"inner/pack.mcmeta", R"({"pack":{"pack_format":8,"description":"inner"}})"},
                                 {"pack.mcmeta", R"({"pack":{"pack_format":9}})"}});
  auto nested = read_resource_pack_metadata(nested_first);
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->pack_format, 8u);
  EXPECT_EQ(nested->description, "inner");

  // The member name is matched without regard to case.
  const auto upper = tests::write_zip(folder_ / "upper.zip", {{"PACK.MCMETA", R"({"pack":{"pack_format":3}})"}});
  ASSERT_TRUE(read_resource_pack_metadata(upper));
  EXPECT_EQ(read_resource_pack_metadata(upper)->pack_format, 3u);

  const auto none = tests::write_zip(folder_ / "plain-1.4.zip", {{"assets/x.png", "png"}});
  auto fallback = read_resource_pack_metadata(none);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->version, "1.4");
  EXPECT_FALSE(fallback->pack_format);

  // A file that is no archive is still accepted, with its version guessed from the name.
  auto text_file = read_resource_pack_metadata(folder_.write("notzip-3.3.zip", "text"));
  ASSERT_TRUE(text_file);
  EXPECT_EQ(text_file->version, "3.3");

  // A pack.mcmeta that is present but not valid UTF-8 is an error; the fallback to the file name
  // covers absent metadata, not broken metadata.
  const auto bad = tests::write_zip(folder_ / "bad.zip", {{"pack.mcmeta", "\xff"}});
  ASSERT_FALSE(read_resource_pack_metadata(bad));
  EXPECT_EQ(read_resource_pack_metadata(bad).error().kind, ModMetadataError::Kind::Io);
  EXPECT_EQ(read_resource_pack_metadata(folder_ / "missing.zip").error().kind, ModMetadataError::Kind::Io);

  // A folder is read like an archive, and its name takes the place of the file name: "v5.1" is
  // found behind a blank and beats "v12" from the format.
  folder_.write("Folder Pack v5.1/pack.mcmeta", R"({"pack":{"pack_format":12}})");
  auto unpacked = read_resource_pack_metadata(folder_ / "Folder Pack v5.1");
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->pack_format, 12u);
  EXPECT_EQ(unpacked->version, "v5.1");
  std::filesystem::create_directory(folder_ / "Empty 2.2");
  EXPECT_EQ(read_resource_pack_metadata(folder_ / "Empty 2.2")->version, "2.2");
}

TEST_F(PackExtractorTest, ShaderPacksFallBackToShaderSources) {
  // The shader source comes first in the archive and would give 9.9, yet the properties file
  // decides.
  const auto with_properties = tests::write_zip(
      folder_ / "s.zip", {{"shaders/final.fsh", "version 9.9"}, {"shaders/shaders.properties", "version=1.1\n"}});
  EXPECT_EQ(read_shader_pack_metadata(with_properties)->version, "1.1");

  // The first source holds no version, so the search goes on to the next, whose ending counts in
  // upper case too. There "120" is passed over for lack of a dot and the comment gives 2.5.
  const auto sources = tests::write_zip(folder_ / "t.zip", {{"shaders/a.vsh", "void main() {}"},
                                                            {"shaders/b.FSH", "#version 120\n// Version 2.5 beta\n"}});
  EXPECT_EQ(read_shader_pack_metadata(sources)->version, "2.5");
}

TEST_F(PackExtractorTest, APackWaitingUnderAnotherNameIsGuessedByItsOwn) {
  // The name on disk holds no version, so the results must come from the name passed in; without
  // one, the same archive yields none.
  const auto waiting = tests::write_zip(folder_ / ".tmp.1a2b3c", {{"assets/x.png", "png"}});
  EXPECT_EQ(read_resource_pack_metadata(waiting, "Crisp-1.4.zip")->version, "1.4");
  EXPECT_EQ(read_shader_pack_metadata(waiting, "Shades-2.5.zip")->version, "2.5");
  EXPECT_EQ(read_resource_pack_metadata(waiting, std::nullopt)->version, std::nullopt);
}

}  // namespace
}  // namespace dravik::core::metadata

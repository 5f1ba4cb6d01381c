/*
 * Feeds descriptor texts straight to the parsers for Fabric, Forge, NeoForge and mcmod.info mods
 * and compares the resulting fields or error message. The parser tests are tables of a text and an
 * Expect, which check() compares, so a new rule usually needs one more row. Separate tests cover
 * the order of icon candidates, TOML built to strain a parser, and the manifest line that marks a
 * library. No archive is involved: the parsers work on strings alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metadata/fabric_mod_json.hpp"
#include "core/metadata/jar_manifest.hpp"
#include "core/metadata/mcmod_info.hpp"
#include "core/metadata/mods_toml.hpp"

namespace dravik::core::metadata {
namespace {

// What a parse should give: the error message, or the fields.
struct Expect {
  // A non-empty error means the parse must fail with exactly this message, and the other fields
  // are then ignored. Fields a row leaves out are expected to be empty, not skipped.
  std::string error{};
  std::string id{};
  std::string name{};
  std::string version{};
  std::string description{};
  std::string authors{};
  std::string environment{};
};

// ASSERT failures return from this function only, so the calling loop goes on with its next row.
// The loader is not compared here; a test that depends on it checks it itself.
void check(const std::expected<ModMetadata, ModMetadataError>& parsed, const Expect& expect, const std::string& text) {
  if (!expect.error.empty()) {
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, ModMetadataError::Kind::Invalid) << text;
    EXPECT_EQ(parsed.error().message, expect.error) << text;
    return;
  }
  // The streamed text is evaluated only if the assertion fails, so error() is not called on a
  // successful parse.
  ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
  EXPECT_EQ(parsed->id, expect.id) << text;
  EXPECT_EQ(parsed->name, expect.name) << text;
  EXPECT_EQ(parsed->version, expect.version) << text;
  EXPECT_EQ(parsed->description, expect.description) << text;
  EXPECT_EQ(parsed->authors, expect.authors) << text;
  EXPECT_EQ(parsed->environment, expect.environment) << text;
  // The parsers see no archive, so they leave the icon unset.
  EXPECT_FALSE(parsed->icon) << text;
}

TEST(FabricModJsonTest, FieldsFollowTheirTypes) {
  // The id is kept with its blanks (" a "), but a blank one counts as missing; a blank or absent
  // name falls back to the id. A version that is not a string becomes "0.0.0". In an environment
  // object the presence of a key counts, not its value: {"client":false} gives "client", both keys
  // give "both", neither gives "*". Author entries without a usable name are dropped. In the last
  // row column 11 is the closing brace behind the comma.
  const std::pair<std::string, Expect> cases[] = {
      {R"({"id":"sodium","name":"Sodium","version":"0.5.3","description":"Fast","authors":["Jelly",{"name":"Bob"},{"x":1},3],"environment":"client"})",
       {.id = "sodium", .name = "Sodium", .version = "0.5.3", .description = "Fast", .authors = "Jelly, Bob",
        .environment = "client"}},
      {R"({"id":" a ","name":"  ","version":3,"authors":"Me, You","environment":""})",
       {.id = " a ", .name = " a ", .version = "0.0.0", .authors = "Me, You", .environment = ""}},
      {R"({"id":"x","environment":{"client":false}})", {.id = "x", .name = "x", .version = "0.0.0", .environment = "client"}},
      {R"({"id":"x","environment":{"server":1,"client":null}})", {.id = "x", .name = "x", .version = "0.0.0", .environment = "both"}},
      {R"({"id":"x","environment":{"other":1}})", {.id = "x", .name = "x", .version = "0.0.0", .environment = "*"}},
      {R"({"id":"x","environment":5,"authors":[]})", {.id = "x", .name = "x", .version = "0.0.0", .environment = "*"}},
      {R"({"id":"  "})", {.error = "fabric.mod.json is missing required field 'id'"}},
      {R"({"id":7})", {.error = "fabric.mod.json is missing required field 'id'"}},
      {R"([1])", {.error = "Invalid fabric.mod.json: root is not an object"}},
      {"{\"id\":\"x\",}", {.error = "Invalid fabric.mod.json: trailing comma at line 1 column 11"}},
  };
  for (const auto& [text, expect] : cases) check(parse_fabric_mod_json(text), expect, text);
}

TEST(FabricModJsonTest, IconCandidatesPutDeclaredPathsFirstInKeyByteOrder) {
  // Keys sort as text, so "128" comes before "16". The value 7 under "32" is no path and is
  // dropped. A declared path is followed by its form under assets/m/, and the two default places
  // close the list.
  EXPECT_EQ(fabric_icon_candidates(R"({"icon":{"16":"s.png","128":"b.png","32":7}})", "m"),
            (std::vector<std::string>{"b.png", "assets/m/b.png", "s.png", "assets/m/s.png", "assets/m/icon.png",
                                      "icon.png"}));
  // The leading slash stays in the candidates, which is why the second one holds a double slash.
  EXPECT_EQ(fabric_icon_candidates(R"({"icon":"/i.png"})", "m"),
            (std::vector<std::string>{"/i.png", "assets/m//i.png", "assets/m/icon.png", "icon.png"}));
  // Unparsable text is no error here: the default places are still returned.
  EXPECT_EQ(fabric_icon_candidates("not json", "m"), (std::vector<std::string>{"assets/m/icon.png", "icon.png"}));
}

TEST(ModsTomlTest, TheFirstModEntryIsRead) {
  // Id and name are trimmed, and the placeholder ${file.jarVersion} passes through unresolved.
  // TOML drops the line break right after opening triple quotes but keeps the last one, so the
  // description is "A mod\n". Numeric versions become text, with 2.0 shortened to "2", while a
  // boolean gives "0.0.0". The long row shows that many dots inside a string, or a 100-digit
  // number with a fraction, do not count as a deeply dotted key, which the next test expects to be
  // refused.
  const std::pair<std::string, Expect> cases[] = {
      {"modLoader=\"javafml\"\n[[mods]]\nmodId=\" create \"\ndisplayName=\" Create \"\nversion=\"${file.jarVersion}\"\n"
       "description='''\nA mod\n'''\nauthors=\"simibubi\"\n[[mods]]\nmodId=\"other\"\n",
       {.id = "create", .name = "Create", .version = "${file.jarVersion}", .description = "A mod\n",
        .authors = "simibubi", .environment = "both"}},
      {"[[mods]]\nmodId=\"a\"\nversion=3\n", {.id = "a", .name = "a", .version = "3", .environment = "both"}},
      {"[[mods]]\nmodId=\"a\"\nversion=1.5\n", {.id = "a", .name = "a", .version = "1.5", .environment = "both"}},
      {"[[mods]]\nmodId=\"a\"\nversion=2.0\n", {.id = "a", .name = "a", .version = "2", .environment = "both"}},
      {"[[mods]]\nmodId=\"a\"\ndescription=\"\"\"\nLoading" + std::string(200, '.') + "\nsee a.b.c\n\"\"\"\n"
       "x = [" + std::string(100, '1') + ".5, 2.5, 3.5]\n", {.id = "a", .name = "a", .version = "0.0.0",
       .description = "Loading" + std::string(200, '.') + "\nsee a.b.c\n", .environment = "both"}},
      {"[[mods]]\nmodId=\"a\"\nversion=true\nauthors=[\"x\"]\n", {.id = "a", .name = "a", .version = "0.0.0", .environment = "both"}},
      {"", {.error = "Missing [[mods]] section in META-INF/mods.toml"}},
      {"mods=[]\n", {.error = "Missing [[mods]] section in META-INF/mods.toml"}},
      {"mods=\"x\"\n", {.error = "Missing [[mods]] section in META-INF/mods.toml"}},
      {"mods=[1]\n", {.error = "Empty [[mods]] entry in META-INF/mods.toml"}},
      {"[[mods]]\n", {.error = "Missing 'modId' in [[mods]] entry of META-INF/mods.toml"}},
      {"[[mods]]\nmodId=\"  \"\n", {.error = "Missing 'modId' in [[mods]] entry of META-INF/mods.toml"}},
  };
  for (const auto& [text, expect] : cases) check(parse_mods_toml(text, false), expect, text);

  // The flag selects the loader reported on success and the file name quoted in the error.
  auto neo = parse_mods_toml("[[mods]]\nmodId=\"n\"\n", true);
  ASSERT_TRUE(neo);
  EXPECT_EQ(neo->loader, ModJarLoader::NeoForge);
  auto missing = parse_mods_toml("x=1\n", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing [[mods]] section in META-INF/neoforge.mods.toml");
}

TEST(ModsTomlTest, BrokenOrHostileTomlIsInvalidNotACrash) {
  // Depths of 100000 key parts and 5000 brackets would exhaust the stack of a parser that recurses
  // once per level without a limit. The inline key has a blank behind each dot, so the depth must
  // be noticed in that spelling too.
  std::string deep_key = "a";
  for (int i = 0; i < 100000; ++i) deep_key += ".a";
  std::string deep_header = "[b";
  for (int i = 0; i < 100000; ++i) deep_header += ".b";
  std::string deep_inline = "x = { c";
  for (int i = 0; i < 100000; ++i) deep_inline += ". c";
  deep_inline += " = 1 }";
  std::string deep_array = "x = ";
  for (int i = 0; i < 5000; ++i) deep_array += "[";
  // The last text needs an explicit length because it holds a NUL, at which a plain C string would
  // end; 7 characters reach up to the closing quote.
  const std::string texts[] = {"[[mods]\n", "a = \n", deep_key + " = 1\n", deep_header + "]\n", deep_inline + "\n",
                               "[[mods]]\n\"a\".\"b\" = 1\n" + deep_key + " = 2\n", deep_array + "\n",
                               std::string("a = \"\0\"\n", 7)};
  for (const std::string& text : texts) {
    auto parsed = parse_mods_toml(text, false);
    // Some texts run to hundreds of thousands of characters, so a failure prints just the start.
    ASSERT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_TRUE(parsed.error().message.starts_with("Invalid TOML metadata: ")) << parsed.error().message;
  }
}

TEST(ModsTomlTest, IconCandidatesComeFromEveryEntry) {
  // Unlike parse_mods_toml, which reads the first entry, this gathers logos from the whole list;
  // the numeric logoFile in the middle is passed over.
  EXPECT_EQ(mods_toml_icon_candidates("[[mods]]\nlogoFile=\"a.png\"\n[[mods]]\nlogoFile=3\n[[mods]]\nlogoFile=\"b.png\"\n", "m"),
            (std::vector<std::string>{"a.png", "assets/m/a.png", "b.png", "assets/m/b.png", "assets/m/icon.png",
                                      "icon.png"}));
}

TEST(McmodInfoTest, TheFirstModOfTheListIsRead) {
  // The list may be the root array or sit under "modList"; a root object without it has no mods.
  // An authorList that is an array wins over authors even when it yields no name: [1] gives "",
  // not "z". As a plain string it is ignored and authors is used. A blank name stays empty, while
  // an absent one takes the modid.
  const std::pair<std::string, Expect> cases[] = {
      {R"([{"modid":" jei ","name":" JEI ","version":" 4.1 ","description":" d ","authorList":["a",1,"b"],"authors":["z"]}])",
       {.id = "jei", .name = "JEI", .version = "4.1", .description = "d", .authors = "a, b", .environment = "*"}},
      {R"({"modListVersion":2,"modList":[{"modid":"x","name":"  ","authorList":[1],"authors":["z"]}]})",
       {.id = "x", .name = "", .version = "unknown", .environment = "*"}},
      {R"([{"modid":"x","authorList":"a","authors":["y","z"]}])",
       {.id = "x", .name = "x", .version = "unknown", .authors = "y, z", .environment = "*"}},
      {R"({"modid":"x"})", {.error = "mcmod.info contains no mod definitions"}},
      {R"([])", {.error = "mcmod.info contains no mod definitions"}},
      {R"([1])", {.error = "mcmod.info contains no mod definitions"}},
      {R"([{"name":"x"}])", {.error = "mcmod.info missing 'modid'"}},
      {"[", {.error = "Malformed mcmod.info: EOF while parsing a list at line 1 column 1"}},
  };
  for (const auto& [text, expect] : cases) check(parse_mcmod_info(text), expect, text);
}

TEST(JarManifestTest, ALineDeclaringAModTypeMarksALibrary) {
  // The key must open the line, apart from leading blanks, and its case matters: "X-FMLModType"
  // and "fmlmodtype" do not count.
  const std::pair<std::string, bool> cases[] = {
      {"Manifest-Version: 1.0\r\nFMLModType: GAMELIBRARY\r\n", true},
      {"  ModType: x\n", true},
      {"Manifest-Version: 1.0\nX-FMLModType: LIB\n", false},
      {"", false},
      {"fmlmodtype: lib\n", false},
  };
  for (const auto& [text, declares] : cases) EXPECT_EQ(manifest_declares_mod_type(text), declares) << text;
}

}  // namespace
}  // namespace dravik::core::metadata

/*
 * Pins the JSON form of a bill of materials in both directions. The writers must give exact bytes
 * for the sample from `tests::full_bom`, and the reader must turn those bytes back into an equal
 * value. Two tables then cover the reader alone: inputs it accepts, shown by writing them out
 * again in compact form, and inputs it refuses, each with its full message and position. The last
 * tests call the readers and JSON conversions of single records directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "core/json/parser.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"
#include "tests/core/export/sample_bom.hpp"

namespace dravik::core::export_ {
namespace {

// The expected text of the full sample, with members in declaration order and no line feed at the
// end. It holds values at the edges of their types: `murmur3` is 2^64 - 1, `packFormat` is 2^32 -
// 1, and `fileSize` is 2^40, which does not fit in 32 bits. The second mod and the resource pack
// leave optional members unset and so show which ones are written regardless. Any new member or
// change of order has to be made here and in `kFullCompact` alike.
constexpr std::string_view kFullPretty = R"({
  "schemaVersion": -1,
  "minecraftVersion": "1.21.1",
  "modLoader": {
    "type": "fabric",
    "version": "0.16.9",
    "loaderJarUrl": "https://example.invalid/loader.jar"
  },
  "mods": [
    {
      "id": "AANobbMI",
      "slug": "sodium",
      "projectUrl": "https://modrinth.com/mod/sodium",
      "filename": "sodium-0.6.jar",
      "sha1": "0123",
      "sha256": "4567",
      "murmur3": 18446744073709551615,
      "origin": "modrinth",
      "downloadUrl": "https://cdn.example.invalid/sodium.jar",
      "fileSize": 1099511627776,
      "side": "client",
      "title": "Sodium",
      "description": "Fast\trendering é/ \"q\" \u0001\n\\",
      "iconUrl": "https://example.invalid/icon.png",
      "author": "jelly",
      "compatible": false,
      "warningMessage": "Not verified",
      "version": "0.6.0",
      "enabled": false
    },
    {
      "filename": "extra.jar",
      "murmur3": 0,
      "fileSize": 0,
      "side": "both",
      "compatible": true,
      "enabled": true
    }
  ],
  "configs": [
    {
      "path": "config/a.toml",
      "sha1": "aa",
      "fileSize": 12,
      "downloadUrl": "https://example.invalid/a"
    },
    {
      "path": "b.json",
      "sha1": "bb",
      "fileSize": 0
    }
  ],
  "shaderpacks": [
    {
      "id": "p1",
      "slug": "complementary",
      "projectUrl": "https://example.invalid/p",
      "filename": "Complementary.zip",
      "sha1": "ff",
      "murmur3": 7,
      "origin": "modrinth",
      "downloadUrl": "https://example.invalid/p.zip",
      "fileSize": 100,
      "title": "Complementary",
      "iconUrl": "https://example.invalid/i.png",
      "author": "Emin",
      "description": "Shaders",
      "version": "r5",
      "packFormat": 4294967295,
      "serverEnforced": false,
      "sanitized": true
    }
  ],
  "resourcepacks": [
    {
      "filename": "pack.zip",
      "murmur3": 0,
      "fileSize": 0
    }
  ],
  "serverTitle": "Test Server",
  "branding": {
    "iconSha1": "11",
    "bannerSha1": "22",
    "iconUrl": "https://example.invalid/icon",
    "bannerUrl": "https://example.invalid/banner",
    "bannerIsAnimated": true
  },
  "signature": "ab",
  "serverPublicKey": "cd"
})";

constexpr std::string_view kFullCompact =
    R"({"schemaVersion":-1,"minecraftVersion":"1.21.1","modLoader":{"type":"fabric","version":"0.16.9",)"
    R"("loaderJarUrl":"https://example.invalid/loader.jar"},"mods":[{"id":"AANobbMI","slug":"sodium",)"
    R"("projectUrl":"https://modrinth.com/mod/sodium","filename":"sodium-0.6.jar","sha1":"0123","sha256":"4567",)"
    R"("murmur3":18446744073709551615,"origin":"modrinth","downloadUrl":"https://cdn.example.invalid/sodium.jar",)"
    R"("fileSize":1099511627776,"side":"client","title":"Sodium",)"
    R"("description":"Fast\trendering é/ \"q\" \u0001\n\\","iconUrl":"https://example.invalid/icon.png",)"
    R"("author":"jelly","compatible":false,"warningMessage":"Not verified","version":"0.6.0","enabled":false},)"
    R"({"filename":"extra.jar","murmur3":0,"fileSize":0,"side":"both","compatible":true,"enabled":true}],)"
    R"("configs":[{"path":"config/a.toml","sha1":"aa","fileSize":12,"downloadUrl":"https://example.invalid/a"},)"
    R"({"path":"b.json","sha1":"bb","fileSize":0}],"shaderpacks":[{"id":"p1","slug":"complementary",)"
    R"("projectUrl":"https://example.invalid/p","filename":"Complementary.zip","sha1":"ff","murmur3":7,)"
    R"("origin":"modrinth","downloadUrl":"https://example.invalid/p.zip","fileSize":100,"title":"Complementary",)"
    R"("iconUrl":"https://example.invalid/i.png","author":"Emin","description":"Shaders","version":"r5",)"
    R"("packFormat":4294967295,"serverEnforced":false,"sanitized":true}],)"
    R"("resourcepacks":[{"filename":"pack.zip","murmur3":0,"fileSize":0}],"serverTitle":"Test Server",)"
    R"("branding":{"iconSha1":"11","bannerSha1":"22","iconUrl":"https://example.invalid/icon",)"
    R"("bannerUrl":"https://example.invalid/banner","bannerIsAnimated":true},"signature":"ab","serverPublicKey":"cd"})";

// Both forms come from the same sample, so a failure in only one points to layout and a failure in
// both points to the members or their values.
TEST(BomWriter, PrettyAndCompactGoldenBytes) {
  EXPECT_EQ(write_bom_pretty(tests::full_bom()), kFullPretty);
  EXPECT_EQ(write_bom_compact(tests::full_bom()), kFullCompact);
}

// An unset optional member is left out, but an empty list is written as [], and the schema version
// defaults to 1.
TEST(BomWriter, MinimalManifestWritesTheSixAlwaysWrittenMembers) {
  BillOfMaterials bom;
  bom.minecraft_version = "1.20";
  EXPECT_EQ(write_bom_pretty(bom),
            "{\n  \"schemaVersion\": 1,\n  \"minecraftVersion\": \"1.20\",\n  \"mods\": [],\n  \"configs\": [],\n"
            "  \"shaderpacks\": [],\n  \"resourcepacks\": []\n}");
  // A branding record that is present but blank differs from no branding at all: the object is
  // written with its one unconditional member, the animation flag.
  bom.branding = ServerBranding{};
  EXPECT_EQ(write_bom_compact(bom),
            R"({"schemaVersion":1,"minecraftVersion":"1.20","mods":[],"configs":[],"shaderpacks":[],)"
            R"("resourcepacks":[],"branding":{"bannerIsAnimated":false}})");
}

TEST(BomReader, BothWrittenFormsReadBackEqual) {
  const BillOfMaterials bom = tests::full_bom();
  // `value()` throws if the reader refuses the text, which also fails the test. Comparing whole
  // records catches a member that the reader or the writer loses, provided the sample sets it.
  EXPECT_EQ(parse_bom_json(write_bom_pretty(bom)).value(), bom);
  EXPECT_EQ(parse_bom_json(write_bom_compact(bom)).value(), bom);
}

// Text in, compact text out: defaults filled, nulls and unknown members dropped.
TEST(BomReader, NormalisesOnReadBack) {
  // Names match by exact case, so "MODS" is an unknown member: its content [1] is skipped without
  // a type check, and the repeated "q" is no duplicate. A null in an optional member reads as
  // unset. `side` may also be an object whose single key is the variant, so {"server":null}
  // becomes "server". Records given as arrays may stop early if the rest can be defaulted:
  // ["i","s","u","f.jar"] fills four members of a mod, and `murmur3`, `side` and the others take
  // their defaults.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"minecraftVersion":"1.21"})",
       R"({"schemaVersion":1,"minecraftVersion":"1.21","mods":[],"configs":[],"shaderpacks":[],"resourcepacks":[]})"},
      {R"( {"mods":[{"filename":"a.jar"}],"minecraftVersion":"1.21"} )",
       R"({"schemaVersion":1,"minecraftVersion":"1.21","mods":[{"filename":"a.jar","murmur3":0,"fileSize":0,)"
       R"("side":"both","compatible":true,"enabled":true}],"configs":[],"shaderpacks":[],"resourcepacks":[]})"},
      {R"({"minecraftVersion":"1","modLoader":null,"branding":null,"signature":null,"serverTitle":null})",
       R"({"schemaVersion":1,"minecraftVersion":"1","mods":[],"configs":[],"shaderpacks":[],"resourcepacks":[]})"},
      {R"({"minecraftVersion":"1","modLoader":{"type":"forge"},"branding":{}})",
       R"({"schemaVersion":1,"minecraftVersion":"1","modLoader":{"type":"forge","version":""},"mods":[],)"
       R"("configs":[],"shaderpacks":[],"resourcepacks":[],"branding":{"bannerIsAnimated":false}})"},
      {R"({"minecraftVersion":"1","MODS":[1],"q":1,"q":{"x":[null]},"configs":[{"path":"p","sha1":"s",)"
       R"("fileSize":1,"extra":true}]})",
       R"({"schemaVersion":1,"minecraftVersion":"1","mods":[],"configs":[{"path":"p","sha1":"s","fileSize":1}],)"
       R"("shaderpacks":[],"resourcepacks":[]})"},
      {R"({"minecraftVersion":"1","schemaVersion":-1,"shaderpacks":[{"filename":"s.zip","serverEnforced":false,)"
       R"("packFormat":null}],"mods":[{"filename":"a.jar","fileSize":1099511627776,"side":{"server":null}}]})",
       R"({"schemaVersion":-1,"minecraftVersion":"1","mods":[{"filename":"a.jar","murmur3":0,)"
       R"("fileSize":1099511627776,"side":"server","compatible":true,"enabled":true}],"configs":[],)"
       R"("shaderpacks":[{"filename":"s.zip","murmur3":0,"fileSize":0,"serverEnforced":false}],"resourcepacks":[]})"},
      // Records given as arrays of their members in declaration order.
      {R"([7,"1.21",["fabric"],[["i","s","u","f.jar"]],[["p","s",3]]])",
       R"({"schemaVersion":7,"minecraftVersion":"1.21","modLoader":{"type":"fabric","version":""},)"
       R"("mods":[{"id":"i","slug":"s","projectUrl":"u","filename":"f.jar","murmur3":0,"fileSize":0,"side":"both",)"
       R"("compatible":true,"enabled":true}],"configs":[{"path":"p","sha1":"s","fileSize":3}],"shaderpacks":[],)"
       R"("resourcepacks":[]})"},
      {R"({"minecraftVersion":"1","branding":[null,null,"i"]})",
       R"({"schemaVersion":1,"minecraftVersion":"1","mods":[],"configs":[],"shaderpacks":[],"resourcepacks":[],)"
       R"("branding":{"iconUrl":"i","bannerIsAnimated":false}})"},
  };
  for (const auto& [input, expected] : cases) {
    const auto bom = parse_bom_json(input);
    // Stops at the first refused input, because dereferencing a failed result below would be
    // undefined. The error text is read only when the assertion fails.
    ASSERT_TRUE(bom) << input << ": " << bom.error().message;
    EXPECT_EQ(write_bom_compact(*bom), expected) << input;
  }
}

TEST(BomReader, RefusesWithMessageAndPosition) {
  // Positions count from 1 and name the last character read when the fault was noticed. A missing
  // field is noticed at the closing brace: in the row with {"path":"a"} that is column 50. A
  // duplicate is noticed at the end of the repeated key, and an earlier null counts as the first
  // use, as the `signature` row shows. In array form the reported length is the index of the first
  // required member that is absent: [] gives 1 since the schema version has a default, and ["id"]
  // gives 3 since the file name comes fourth. The integer rows go just one past the 32-bit limits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `minecraftVersion` at line 1 column 2"},
      {R"({"minecraftVersion":"1.21","configs":[{"path":"a"}]})", "missing field `sha1` at line 1 column 50"},
      {R"({"minecraftVersion":"1.21","configs":[{}]})", "missing field `path` at line 1 column 40"},
      {R"({"minecraftVersion":"1","configs":[{"path":"a","sha1":"b"}]})",
       "missing field `fileSize` at line 1 column 58"},
      {R"({"minecraftVersion":"1.21","modLoader":{"version":"1"}})", "missing field `type` at line 1 column 54"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","side":"Client"}]})",
       "unknown variant `Client`, expected one of `both`, `client`, `server` at line 1 column 71"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","side":{"left":null}}]})",
       "unknown variant `left`, expected one of `both`, `client`, `server` at line 1 column 69"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","side":null}]})",
       "invalid type: null, expected one of `both`, `client`, `server` at line 1 column 66"},
      {R"({"minecraftVersion":"1.21","mods":null})", "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"minecraftVersion":"1.21","mods":[],"mods":[]})", "duplicate field `mods` at line 1 column 43"},
      {"{\n  \"minecraftVersion\": \"1.21\",\n  \"signature\": null,\n  \"signature\": \"x\"\n}",
       "duplicate field `signature` at line 4 column 13"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","murmur3":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","fileSize":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 69"},
      {R"({"minecraftVersion":"1.21","shaderpacks":[{"filename":"a.zip","packFormat":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 85"},
      {R"({"minecraftVersion":"1.21","schemaVersion":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 53"},
      {R"({"minecraftVersion":1})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar","compatible":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 73"},
      {R"({"minecraftVersion":"1","mods":[5]})", "invalid type: integer `5`, expected struct ModEntry at line 1 column 33"},
      {R"("x")", "invalid type: string \"x\", expected struct BillOfMaterials at line 1 column 3"},
      {"[]", "invalid length 1, expected struct BillOfMaterials with 11 elements at line 1 column 2"},
      {R"({"minecraftVersion":"1.21","modLoader":[]})",
       "invalid length 0, expected struct ModLoaderInfo with 3 elements at line 1 column 41"},
      {R"({"minecraftVersion":"1.21","mods":[["id"]]})",
       "invalid length 3, expected struct ModEntry with 19 elements at line 1 column 41"},
      {R"([1,"1.21",null,[],[],[],[],null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array at line 1 column 52"},
      {R"({"minecraftVersion":"1.21"} x)", "trailing characters at line 1 column 29"},
      {R"({"minecraftVersion":"1.21",})", "trailing comma at line 1 column 28"},
      {R"({"minecraftVersion":"1.21")", "EOF while parsing an object at line 1 column 26"},
      {R"({minecraftVersion:"1"})", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, message] : cases) {
    const auto bom = parse_bom_json(input);
    // An accepted input has to end the test here, since asking a successful result for its error
    // is undefined.
    ASSERT_FALSE(bom) << input;
    EXPECT_EQ(bom.error().message, message) << input;
  }
}

TEST(BomReader, RequestReadersShareTheRules) {
  // Reads a bare side value from text, the way a request with no surrounding record would supply
  // it.
  const auto side = [](std::string_view text) { return json::read_text(text, deserialize_mod_side); };
  EXPECT_EQ(side(R"("server")").value(), ModSide::server);
  // The object form works outside a mod record too; the key names the variant and its value is
  // null.
  EXPECT_EQ(side(R"({"client":null})").value(), ModSide::client);
  // A bare enum value carries no place (serde_json places it only inside a record).
  EXPECT_EQ(side(R"("BOTH")").error().message, "unknown variant `BOTH`, expected one of `both`, `client`, `server`");
  EXPECT_EQ(side("null").error().message, "invalid type: null, expected one of `both`, `client`, `server` at line 1 column 4");
  // The kind separates well-formed JSON that does not fit the type from text that is not JSON, so
  // a caller can tell the two apart without parsing the message.
  EXPECT_EQ(side("null").error().kind, json::Error::Kind::Data) << "valid JSON of the wrong shape";

  // The parsed document is a temporary that ends with this return statement, so the result must
  // own its strings and not point into the document.
  const auto loader = [](std::string_view text) { return deserialize_opt_mod_loader_info(json::parse(text)->root()); };
  // Success with nothing inside: null means no loader was given. The number 5 below is a failure
  // instead, so a wrong type is not mistaken for an absent loader.
  EXPECT_EQ(loader("null").value(), std::nullopt);
  EXPECT_EQ(loader(R"(["quilt","0.1","u"])").value(), (ModLoaderInfo{"quilt", "0.1", "u"}));
  // The left-out URL stays unset, while the array form above fills all three members by position.
  EXPECT_EQ(loader(R"({"type":"forge","version":"47"})").value(), (ModLoaderInfo{"forge", "47", std::nullopt}));
  EXPECT_FALSE(loader("5"));

  // The document is kept in a variable because `root()` is used in a later statement and the
  // document has to outlive that use.
  const auto doc = json::parse(R"({"minecraftVersion":"1.21","mods":[{"filename":"a.jar"}]})");
  const auto bom = deserialize_bill_of_materials(doc->root());
  ASSERT_TRUE(bom);
  // A mod read from its file name alone equals one built by `tests::mod_named`, so the reader's
  // defaults and the record's own defaults must stay the same.
  EXPECT_EQ(bom->mods.at(0), tests::mod_named("a.jar"));
}

TEST(BomValueForms, MembersInKeyOrder) {
  // Converting to a JSON value sorts the keys by byte, unlike the writers above, which keep
  // declaration order. Capitals come before small letters, so "fileSize" stands ahead of
  // "filename". The largest `murmur3` value must pass through unchanged, so it has to be held as
  // an unsigned 64-bit integer and not as a double.
  EXPECT_EQ(json::to_compact(mod_entry_to_json(tests::full_mod())),
            R"({"author":"jelly","compatible":false,"description":"Fast\trendering é/ \"q\" \u0001\n\\",)"
            R"("downloadUrl":"https://cdn.example.invalid/sodium.jar","enabled":false,"fileSize":1099511627776,)"
            R"("filename":"sodium-0.6.jar","iconUrl":"https://example.invalid/icon.png","id":"AANobbMI",)"
            R"("murmur3":18446744073709551615,"origin":"modrinth","projectUrl":"https://modrinth.com/mod/sodium",)"
            R"("sha1":"0123","sha256":"4567","side":"client","slug":"sodium","title":"Sodium",)"
            R"("version":"0.6.0","warningMessage":"Not verified"})");
  // Unset optional members are absent from the object rather than null, and the six left are the
  // same ones the writer gives for a mod like this.
  EXPECT_EQ(json::to_compact(mod_entry_to_json(tests::mod_named("a.jar"))),
            R"({"compatible":true,"enabled":true,"fileSize":0,"filename":"a.jar","murmur3":0,"side":"both"})");
  EXPECT_EQ(json::to_compact(mod_loader_info_to_json(ModLoaderInfo{"fabric", "0.16.9", "u"})),
            R"({"loaderJarUrl":"u","type":"fabric","version":"0.16.9"})");
  // The value is a plain JSON string, not an object with the variant as its key, although the
  // reader accepts both.
  EXPECT_EQ(serialize_mod_side(ModSide::client), nlohmann::json("client"));
}

}  // namespace
}  // namespace dravik::core::export_

/*
 * Checks both directions of the share code: a manifest becomes compact JSON, is compressed as raw
 * deflate, encoded as URL-safe Base64 and given a prefix, and decoding reverses those steps.
 * Python serves as an independent partner in each direction, so a mistake made alike in encoder
 * and decoder still shows. Further cases cover the looser forms the decoder accepts, the error
 * text of each refusal and the limit on inflated size. Most comparisons go through the compact
 * JSON text in kSmallShared.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/export/bom_writer.hpp"
#include "core/export/raw_deflate.hpp"
#include "core/export/share_code.hpp"
#include "core/text/base64.hpp"
#include "tests/core/export/sample_bom.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::export_ {
namespace {

using text::Base64Alphabet;
using text::Base64Padding;

// The signature, the key and the digests "11" and "22" are set so that their absence from
// kSmallShared proves they were dropped. The banner address is left out to show that an absent
// member is not written.
BillOfMaterials small_bom() {
  BillOfMaterials bom;
  bom.minecraft_version = "1.21";
  bom.mods.push_back(tests::mod_named("a.jar"));
  bom.mods.back().side = ModSide::server;
  bom.mods.back().enabled = false;
  bom.branding = ServerBranding{"11", "22", "i", std::nullopt, false};
  bom.signature = "ab";
  bom.server_public_key = "cd";
  return bom;
}

// What a share code carries of small_bom(): no signature, key or digests.
constexpr std::string_view kSmallShared =
    R"({"schemaVersion":1,"minecraftVersion":"1.21","mods":[{"filename":"a.jar","murmur3":0,"fileSize":0,)"
    R"("side":"server","compatible":true,"enabled":false}],"configs":[],"shaderpacks":[],"resourcepacks":[],)"
    R"("branding":{"iconUrl":"i","bannerIsAnimated":false}})";

// The code must be at least as long as the prefix, or substr throws. The caller asserts the prefix
// first.
std::string payload_of(std::string_view code) { return std::string(code.substr(kShareCodePrefix.size())); }

// Adds neither prefix nor compression, so callers can build payloads the real encoder would not
// produce.
std::string share_code_of(std::string_view payload_bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return text::base64_encode(payload_bytes, alphabet, padding);
}

TEST(ShareCode, InflatedByPythonToTheCompactManifest) {
  const auto code = encode_share_code(small_bom());
  ASSERT_TRUE(code);
  ASSERT_TRUE(code->starts_with("dravik://setup/"));
  // The equals sign is not in the list, so this also proves that the padding was left off.
  EXPECT_EQ(payload_of(*code).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  tests::TempDir dir;
  const auto in = dir.write("code.txt", payload_of(*code));
  // Python wants padded Base64, so the script adds the missing signs: a length of 6 gives -6 % 4 =
  // 2. The -15 selects raw deflate, without the zlib header and checksum.
  ASSERT_EQ(tests::run_shell(fmt::format(
                "python3 -c \"import base64,sys,zlib; s=open(sys.argv[1]).read(); "
                "sys.stdout.buffer.write(zlib.decompress(base64.urlsafe_b64decode(s+'='*(-len(s)%4)),-15))\" {} > {}",
                tests::quoted(in), tests::quoted(dir / "out.json"))),
            0);
  EXPECT_EQ(tests::read_file(dir / "out.json"), kSmallShared);
}

TEST(ShareCode, DecodesWhatPythonCompressed) {
  tests::TempDir dir;
  const auto in = dir.write("bom.json", kSmallShared);
  // The negative window size again gives raw deflate, and rstrip removes the padding, so this
  // matches what the encoder writes. Compressed bytes may differ between libraries, so only the
  // decoded manifest is compared.
  ASSERT_EQ(tests::run_shell(fmt::format(
                "python3 -c \"import base64,sys,zlib; c=zlib.compressobj(9,zlib.DEFLATED,-15); "
                "d=c.compress(open(sys.argv[1],'rb').read())+c.flush(); "
                "print('dravik://setup/'+base64.urlsafe_b64encode(d).decode().rstrip('='))\" {} > {}",
                tests::quoted(in), tests::quoted(dir / "code.txt"))),
            0);
  const auto bom = decode_share_code(tests::read_file(dir / "code.txt"));  // ends with a newline
  ASSERT_TRUE(bom) << bom.error().display();
  EXPECT_EQ(write_bom_compact(*bom), kSmallShared);
}

TEST(ShareCode, RoundTripDropsOnlySignatureKeyAndDigests) {
  const BillOfMaterials full = tests::full_bom();
  BillOfMaterials expected = full;
  expected.signature.reset();
  expected.server_public_key.reset();
  // Relies on full_bom setting the branding; dereferencing an empty optional would be undefined.
  expected.branding->icon_sha1.reset();
  expected.branding->banner_sha1.reset();
  EXPECT_EQ(decode_share_code(encode_share_code(full).value()).value(), expected);

  // With no branding, loader or rows, the decoder must bring absent members back as absent, not as
  // empty objects.
  BillOfMaterials bare;
  bare.minecraft_version = "1.20";
  EXPECT_EQ(decode_share_code(encode_share_code(bare).value()).value(), bare);
}

TEST(ShareCode, AcceptsPrefixesWhiteSpaceAndPaddings) {
  const std::string compressed = raw_deflate(kSmallShared, 9).value();
  const std::string payload = share_code_of(compressed, Base64Alphabet::url_safe, Base64Padding::unpadded);
  std::string broken = payload;
  // The later offset goes first, so both offsets count in the untouched payload. The second insert
  // is a three-byte character, so white space has to be recognised beyond ASCII.
  broken.insert(10, " \n\t");
  broken.insert(4, "\xE2\x80\x83");  // EM SPACE
  // One manifest in different wrappings: whatever scheme stands before "://" is cut, and a payload
  // without a prefix is read as it is. Both alphabets work when padded, while unpadded text is
  // used here with the URL-safe one only.
  const std::string inputs[] = {
      "dravik://setup/" + payload,
      "dravik://mods/" + payload,
      "x://" + payload,
      payload,
      "  dravik://setup/" + broken + "\r\n",
      "dravik://setup/" + share_code_of(compressed, Base64Alphabet::url_safe, Base64Padding::padded),
      "dravik://setup/" + share_code_of(compressed, Base64Alphabet::standard, Base64Padding::padded),
      // An uncompressed manifest is accepted too.
      "dravik://setup/" + share_code_of(kSmallShared, Base64Alphabet::url_safe, Base64Padding::unpadded),
  };
  for (const std::string& input : inputs) {
    const auto bom = decode_share_code(input);
    ASSERT_TRUE(bom) << input << ": " << bom.error().display();
    EXPECT_EQ(write_bom_compact(*bom), kSmallShared) << input;
  }
}

TEST(ShareCode, RefusalsCarryTheirKind) {
  // The text is valid JSON of 11 characters, so decoding gets as far as the manifest reader, which
  // reports the missing member at its closing brace, column 11.
  const std::string invalid_manifest =
      share_code_of(raw_deflate(R"({"mods":[]})", 9).value(), Base64Alphabet::url_safe, Base64Padding::unpadded);
  // Standard alphabet needs its padding: 'A' + '+' text of length 6.
  const std::string unpadded_standard = share_code_of("\xFB\xEF\xBE\x01", Base64Alphabet::standard,
                                                      Base64Padding::unpadded);
  // These four bytes encode to "++++AQ". The plus sign belongs to the standard alphabet only;
  // without it the text could pass as unpadded URL-safe, and the length error expected below would
  // not be tested.
  ASSERT_NE(unpadded_standard.find('+'), std::string::npos);
  // The low bits of 0xFF name a deflate block type that does not exist, and the bytes are no JSON
  // either, so both ways of reading fail.
  const std::string not_deflate_nor_json =
      share_code_of("\xFF\xFE garbage", Base64Alphabet::url_safe, Base64Padding::unpadded);

  // Positions in the Base64 messages start at zero and count within the payload, not the whole
  // code: in "a!b" the bad character is at 1. White space after a prefix counts as an empty code.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid share code format: Empty share code"},
      {" \n\t ", "Invalid share code format: Empty share code"},
      {"dravik://setup/", "Invalid share code format: Empty share code"},
      {"dravik://mods/ \n", "Invalid share code format: Empty share code"},
      {"dravik://setup/" + invalid_manifest,
       "JSON serialization/deserialization failed: missing field `minecraftVersion` at line 1 column 11"},
      {"dravik://setup/" + not_deflate_nor_json, "Invalid share code format: Could not decompress share code payload"},
      {"dravik://setup/" + unpadded_standard, "Base64 decoding failed: Invalid base64 length"},
      {"dravik://setup/a!b", "Base64 decoding failed: Invalid base64 character '!' at position 1"},
      {"dravik://setup/ab!d", "Base64 decoding failed: Invalid base64 character '!' at position 2"},
  };
  for (const auto& [input, display] : cases) {
    const auto bom = decode_share_code(input);
    ASSERT_FALSE(bom) << input;
    EXPECT_EQ(bom.error().display(), display) << input;
  }

  // A prefix in other letter case is only cut through "://".
  const auto upper = decode_share_code("DRAVIK://SETUP/" + invalid_manifest);
  ASSERT_FALSE(upper);
  // What is left after the cut starts with "SETUP/", which is then read as part of the payload.
  // Which step fails first depends on the payload's characters, so either kind is accepted.
  EXPECT_TRUE(upper.error().kind == ExportError::Kind::base64 ||
              upper.error().kind == ExportError::Kind::invalid_format);
}

// 16 MiB of inflated payload is the most a code may carry: at the limit the
// text is inflated and read (and refused as JSON), one byte more is refused
// before it is ever held whole.
TEST(ShareCode, InflatedSizeIsCapped) {
  // Level 1 is enough, since a long run of one byte shrinks to very little at any real compression
  // level.
  const auto code_of = [](std::string_view bytes) {
    return std::string(kShareCodePrefix) +
           share_code_of(raw_deflate(bytes, 1).value(), Base64Alphabet::url_safe, Base64Padding::unpadded);
  };
  // The error kind tells which step refused: a JSON error means the whole text was inflated and
  // reached the parser, a format error means it was stopped during decompression.
  const std::string at_limit(kMaxShareCodePayload, 'x');
  EXPECT_EQ(decode_share_code(code_of(at_limit)).error(), ExportError::json("expected value at line 1 column 1"));
  const auto over = decode_share_code(code_of(at_limit + "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Invalid share code format: Share code payload is larger than 16 MiB when decompressed");
}

// The snapshot tests compare some of these texts as well; a missing snapshot is reported with the
// "Invalid share code format" opening.
TEST(ExportErrorText, DisplaysEachKind) {
  EXPECT_EQ(ExportError::io("disk full").display(), "I/O error during compression/decompression: disk full");
  EXPECT_EQ(ExportError::base64("bad").display(), "Base64 decoding failed: bad");
  EXPECT_EQ(ExportError::json("x").display(), "JSON serialization/deserialization failed: x");
  EXPECT_EQ(ExportError::invalid_format("y").display(), "Invalid share code format: y");
}

}  // namespace
}  // namespace dravik::core::export_

/*
 * Checks how a bill of materials is signed: its canonical JSON is hashed with SHA-256, the 32 raw
 * digest bytes are signed with Ed25519, and the signature is returned as hex. `TestKey` supplies a
 * repeatable key, and the `openssl` command line recomputes the digest and verifies the signature
 * independently. Other tests change one thing at a time to show what the signature covers, and
 * pass failing signers to see the error come back.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_signature.hpp"
#include "core/text/hex.hpp"
#include "tests/core/export/sample_bom.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::export_ {
namespace {

// Unlike the written document, keys are sorted at each level, and the signature and server public
// key are left out. Lists keep their order, so "config/a.toml" stays ahead of "b.json".
constexpr std::string_view kFullCanonical =
    R"({"branding":{"bannerIsAnimated":true,"bannerSha1":"22","bannerUrl":"https://example.invalid/banner",)"
    R"("iconSha1":"11","iconUrl":"https://example.invalid/icon"},"configs":[{"downloadUrl":"https://example.invalid/a",)"
    R"("fileSize":12,"path":"config/a.toml","sha1":"aa"},{"fileSize":0,"path":"b.json","sha1":"bb"}],)"
    R"("minecraftVersion":"1.21.1","modLoader":{"loaderJarUrl":"https://example.invalid/loader.jar","type":"fabric",)"
    R"("version":"0.16.9"},"mods":[{"author":"jelly","compatible":false,)"
    R"("description":"Fast\trendering é/ \"q\" \u0001\n\\","downloadUrl":"https://cdn.example.invalid/sodium.jar",)"
    R"("enabled":false,"fileSize":1099511627776,"filename":"sodium-0.6.jar","iconUrl":"https://example.invalid/icon.png",)"
    R"("id":"AANobbMI","murmur3":18446744073709551615,"origin":"modrinth",)"
    R"("projectUrl":"https://modrinth.com/mod/sodium","sha1":"0123","sha256":"4567","side":"client","slug":"sodium",)"
    R"("title":"Sodium","version":"0.6.0","warningMessage":"Not verified"},{"compatible":true,"enabled":true,)"
    R"("fileSize":0,"filename":"extra.jar","murmur3":0,"side":"both"}],)"
    R"("resourcepacks":[{"fileSize":0,"filename":"pack.zip","murmur3":0}],"schemaVersion":-1,)"
    R"("serverTitle":"Test Server","shaderpacks":[{"author":"Emin","description":"Shaders",)"
    R"("downloadUrl":"https://example.invalid/p.zip","fileSize":100,"filename":"Complementary.zip",)"
    R"("iconUrl":"https://example.invalid/i.png","id":"p1","murmur3":7,"origin":"modrinth","packFormat":4294967295,)"
    R"("projectUrl":"https://example.invalid/p","sanitized":true,"serverEnforced":false,"sha1":"ff",)"
    R"("slug":"complementary","title":"Complementary","version":"r5"}]})";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A test key from a fixed seed, signing the way the server's key does.
class TestKey {
 public:
  // The deleter is given here because a function pointer deleter has no usable default; `reset`
  // later replaces only the key and keeps it.
  TestKey() : pkey_(nullptr, &EVP_PKEY_free) {
    std::array<std::uint8_t, 32> seed{};
    // The seed bytes run 1, 8, 15 up to 218, so all fit in a byte. A fixed seed makes the
    // signatures repeatable.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  }

  // Takes bytes and returns a signature or an error text, the same contract as the `BomSigner`
  // lambda further down.
  std::expected<Ed25519Signature, std::string> sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature signature{};
    // Holds the buffer's capacity going in and the number of bytes written coming out; starting
    // from zero would make the call fail.
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest type is null and the message goes in with one
    // call instead of updates. A failed setup skips the signing call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
      return std::unexpected(std::string("signing failed"));
    }
    return signature;
  }

  std::array<std::uint8_t, 32> public_key() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(pkey_.get(), raw.data(), &length);
    return raw;
  }

 private:
  PkeyPtr pkey_;
};

// The public key as a PEM file built from its 32 raw bytes, as a launcher would.
void write_public_pem(const std::filesystem::path& path, std::span<const std::uint8_t> raw) {
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
  // A failed assertion leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(pub);
  // The file is closed when this pointer goes out of scope, so its content is complete before the
  // caller runs `openssl` on it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  ASSERT_TRUE(bio);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), pub.get()), 1);
}

TEST(BomCanonical, GoldenBytesSortedAtEveryDepth) {
  EXPECT_EQ(canonical_bom_json(tests::full_bom()), kFullCanonical);

  BillOfMaterials bare;
  bare.minecraft_version = "1.20";
  // Set only to show that it does not reach the canonical text expected below.
  bare.signature = "x";
  EXPECT_EQ(canonical_bom_json(bare),
            R"({"configs":[],"minecraftVersion":"1.20","mods":[],"resourcepacks":[],"schemaVersion":1,"shaderpacks":[]})");
  bare.mods.push_back(tests::mod_named("a.jar"));
  bare.mods.back().file_size = 9007199254740993u;  // 2^53 + 1
  // A double cannot hold this number and would turn it into 9007199254740992, so the search fails
  // if sizes pass through floating point.
  EXPECT_NE(canonical_bom_json(bare).find(R"("fileSize":9007199254740993,)"), std::string::npos);
}

// openssl alone computes the digest of the golden canonical text and checks
// the signature over those 32 bytes with a PEM made from the raw public key.
TEST(BomSignature, VerifiedByOpensslCommandLine) {
  const TestKey key;
  tests::TempDir dir;
  BillOfMaterials bom = tests::full_bom();
  const auto signature = sign_bom(bom, key);
  ASSERT_TRUE(signature) << signature.error();
  // An Ed25519 signature is 64 bytes, hence 128 hex digits, and the next check allows lower case
  // only.
  ASSERT_EQ(signature->size(), 128u);
  EXPECT_EQ(signature->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Writing the golden text, not the output of `canonical_bom_json`, keeps the code under test out
  // of the digest that `openssl` computes.
  const auto canonical = dir.write("canonical.json", kFullCanonical);
  write_public_pem(dir / "pub.pem", key.public_key());
  const auto raw_signature = text::hex_decode(*signature).value();
  // `openssl` expects the signature file in binary, so the hex is decoded first.
  dir.write("sig.bin", std::string(raw_signature.begin(), raw_signature.end()));
  ASSERT_EQ(tests::run_shell(fmt::format("openssl dgst -sha256 -binary -out {} {}", tests::quoted(dir / "digest.bin"),
                                         tests::quoted(canonical))),
            0);
  // Gives the exit status, where zero means the signature matches. With `-rawin` the file is taken
  // as the message itself, which here is the digest.
  const auto verify = [&](const std::filesystem::path& digest) {
    return tests::run_shell(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -rawin -in {} -sigfile {} >/dev/null",
                                        tests::quoted(dir / "pub.pem"), tests::quoted(digest),
                                        tests::quoted(dir / "sig.bin")));
  };
  EXPECT_EQ(verify(dir / "digest.bin"), 0);

  const auto digest = bom_signing_digest(bom);
  EXPECT_EQ(tests::read_file(dir / "digest.bin"), std::string(digest.begin(), digest.end()));
  // The hex text of the digest is not what is signed.
  dir.write("digest_hex.txt", text::hex_encode(digest));
  // The hex text is 64 characters where the signed message is 32 bytes, so verification has to
  // fail.
  EXPECT_NE(verify(dir / "digest_hex.txt"), 0);
}

TEST(BomSignature, CoversContentButNotItselfOrMemberOrder) {
  const TestKey key;
  const BillOfMaterials bom = tests::full_bom();
  const auto base = sign_bom(bom, key).value();
  EXPECT_EQ(sign_bom(bom, key).value(), base);  // deterministic

  BillOfMaterials unsigned_bom = bom;
  unsigned_bom.signature.reset();
  unsigned_bom.server_public_key = "00";
  // Neither removing the signature nor changing the public key alters the result, so both can be
  // filled in after signing.
  EXPECT_EQ(sign_bom(unsigned_bom, key).value(), base);

  // The same document with its members in another order reads back equal.
  const auto reordered = parse_bom_json(
      R"({"resourcepacks":[],"mods":[{"side":"both","filename":"a.jar"}],"minecraftVersion":"1"})");
  const auto ordered = parse_bom_json(R"({"minecraftVersion":"1","mods":[{"filename":"a.jar"}]})");
  // The first text also spells out `side` and an empty list that the second omits. Signing works
  // on the parsed record, so defaults are filled in before the digest is taken.
  EXPECT_EQ(sign_bom(*reordered, key).value(), sign_bom(*ordered, key).value());

  BillOfMaterials swapped_rows = bom;
  // Member order is free but list order is content: swapping two mods has to change the signature.
  std::swap(swapped_rows.mods[0], swapped_rows.mods[1]);
  EXPECT_NE(sign_bom(swapped_rows, key).value(), base);
  BillOfMaterials retitled = bom;
  retitled.server_title = "Other";
  EXPECT_NE(sign_bom(retitled, key).value(), base);
}

TEST(BomSignature, SignerFailureIsReported) {
  const BomSigner failing = [](std::span<const std::uint8_t>) -> std::expected<Ed25519Signature, std::string> {
    return std::unexpected(std::string("key unavailable"));
  };
  // The signer's own text reaches the caller unchanged.
  EXPECT_EQ(sign_bom(tests::full_bom(), failing).error(), "key unavailable");
  // A default-constructed signer must also come back as a failed result; an exception here would
  // fail the test.
  EXPECT_FALSE(sign_bom(tests::full_bom(), BomSigner{}));
}

}  // namespace
}  // namespace dravik::core::export_

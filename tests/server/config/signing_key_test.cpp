/*
 * Pins the path of the server's signing key from disk to signature: load_signing_key reads or
 * creates the hex seed file in a ConfigStore's folder, and ServerSigningKey derives the public key
 * and signs. The fixture gives each test its own temporary folder, so the first load sees just
 * what the test put there. A successful load is cached and a failed one is not, so a test has to
 * write its key file before the first load that succeeds.
 */
#include "server/config/signing_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/text/hex.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::config {
namespace {

namespace fs = std::filesystem;

// A store over a fresh folder; key tests never need config.json.
class SigningKeyTest : public ::testing::Test {
 protected:
  SigningKeyTest() : store_(temp_.path(), default_server_config(), false) {}

  fs::path key_path() const { return store_.signing_key_path(); }
  void write_key_file(std::string_view content) { temp_.write("server_signing.key", content); }

  // Declared before store_ because members are built in this order: the store's constructor takes
  // temp_.path(), and the folder object outlives the store.
  tests::TempDir temp_;
  ConfigStore store_;
};

// RFC 8032, section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

TEST_F(SigningKeyTest, MissingFileIsCreatedOnceWithTheSeedInLowerCaseHex) {
  auto key = load_signing_key(store_);
  ASSERT_TRUE(key) << key.error();
  const std::string content = tests::read_file(key_path());
  // 32 seed bytes make exactly 64 digits, which leaves no room for a closing line break.
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos) << content;
  EXPECT_EQ(content, core::text::hex_encode((*key)->seed()));
  EXPECT_EQ(tests::mode_of(key_path()), 0600u);

  // Cached: the same key, and the file is not read or written again.
  fs::remove(key_path());
  auto again = load_signing_key(store_);
  ASSERT_TRUE(again);
  // Compares addresses, not contents: both calls must hand out the same object.
  EXPECT_EQ(again->get(), key->get());
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(SigningKeyTest, UpperCaseKeyWithLineBreakLoadsAndStaysUnchanged) {
  std::string content = core::text::hex_encode(core::text::hex_decode(kRfcSeed).value());
  for (char& c : content) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  content += "\n";
  write_key_file(content);
  auto key = load_signing_key(store_);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(core::text::hex_encode((*key)->seed()), kRfcSeed);
  EXPECT_EQ((*key)->public_key_hex(), kRfcPublicKey);
  // Loading must not normalise the file: the upper-case digits and the line break are still there.
  EXPECT_EQ(tests::read_file(key_path()), content);
}

TEST_F(SigningKeyTest, MalformedKeyFilesFailAndAreNeverReplaced) {
  const std::string sixty_four(kRfcSeed);
  struct Case {
    std::string content;
    std::string error;
  };
  // The errors show an order of checks: UTF-8, then hex, then length. 63 digits fail as an odd
  // count, while 62 decode to 31 bytes and fail on length. Positions count from zero after
  // trimming: in the case with two leading spaces, the space behind 9d61 is reported at 4, not 6.
  const Case cases[] = {
      {sixty_four.substr(0, 63), "invalid signing key: Odd number of digits"},
      {sixty_four.substr(0, 62), "server_signing.key must contain 32 bytes (64 hex chars)"},
      {"", "server_signing.key must contain 32 bytes (64 hex chars)"},
      {" \n\t", "server_signing.key must contain 32 bytes (64 hex chars)"},
      {sixty_four + "00", "server_signing.key must contain 32 bytes (64 hex chars)"},
      {"9dg" + sixty_four.substr(3), "invalid signing key: Invalid character 'g' at position 2"},
      {"  9d61 " + sixty_four.substr(5), "invalid signing key: Invalid character ' ' at position 4"},
      {sixty_four.substr(0, 62) + "\xff\xfe", fmt::format("Could not read {}: stream did not contain valid UTF-8",
                                                           (fs::path(temp_.path()) / "server_signing.key").string())},
  };
  for (const Case& c : cases) {
    // All cases share one store, so a single cached success would answer for every case after it.
    write_key_file(c.content);
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing cached after a failure
      auto key = load_signing_key(store_);
      ASSERT_FALSE(key) << c.content;
      EXPECT_EQ(key.error(), c.error);
    }
    EXPECT_EQ(tests::read_file(key_path()), c.content);
  }
}

TEST_F(SigningKeyTest, FolderAtTheKeyPathFailsTheExclusiveCreation) {
  // The expected text is that of EEXIST: whatever already has the name is reported, not replaced.
  fs::create_directory(key_path());
  auto key = load_signing_key(store_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), fmt::format("Could not create {}: File exists", key_path().string()));
}

TEST_F(SigningKeyTest, ConcurrentFirstCallsShareOneGeneratedKey) {
  std::shared_ptr<const ServerSigningKey> keys[4];
  std::vector<std::thread> threads;
  for (auto& slot : keys) {
    // Each thread writes only its own slot, so the array needs no lock. A failed load becomes null
    // and is reported after the joins.
    threads.emplace_back([this, &slot] { slot = load_signing_key(store_).value_or(nullptr); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) {
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key.get(), keys[0].get());
  }
  // Had two threads each generated a seed, the file could hold another key than the one in use,
  // and the next start would load that one.
  EXPECT_EQ(tests::read_file(key_path()), core::text::hex_encode(keys[0]->seed()));
}

TEST(ServerSigningKeyTest, SignsAsRfc8032Says) {
  ServerSigningKey::Seed seed{};
  std::ranges::copy(core::text::hex_decode(kRfcSeed).value(), seed.begin());
  auto key = ServerSigningKey::from_seed(seed);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key_hex(), kRfcPublicKey);
  // Ed25519 signatures are deterministic, so the whole signature can be compared with the
  // published one.
  auto signature = key->sign({});
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(core::text::hex_encode(*signature), kRfcSignature);
}

}  // namespace
}  // namespace dravik::server::config

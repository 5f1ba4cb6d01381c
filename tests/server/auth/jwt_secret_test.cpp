/*
 * Runs the loading of the signing secret against key files that are absent, hand-written, damaged
 * or blocked, and checks both the returned bytes and what is left on disk. A missing file leads to
 * a new secret, a usable one is decoded as it stands, and an unusable one gives an error without
 * being replaced. The last test goes through JwtUtil, which keeps one secret for the whole
 * process, so it needs a process in which initialize has not yet succeeded.
 */
#include "server/auth/jwt_secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/text/base64.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/killed_at_write.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::auth {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 32 bytes 0x00..0x1f and their padded Base64 text.
const Bytes kCounting = [] {
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}();
constexpr std::string_view kCountingBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(JwtSecretTest, MissingFileIsCreatedOnceAndReadOnLaterStarts) {
  tests::TempDir temp;
  const fs::path data = temp / "data";
  const fs::path key = data / "jwt-secret.key";
  Bytes first;
  {
    // This capture ends with the block, so the one made for the second start sees only that
    // start's messages.
    tests::LogCapture log;
    auto secret = load_or_create_jwt_secret(data);
    ASSERT_TRUE(secret) << secret.error();
    first = *secret;
    EXPECT_EQ(log.lines(),
              fmt::format("INFO dravik_server::auth::jwt: Generated new JWT signing secret at {}\n", key.string()));
  }
  EXPECT_EQ(first.size(), 32u);
  const std::string content = tests::read_file(key);
  // Base64 writes each started group of three bytes as four characters: 32 bytes make eleven
  // groups, hence 44 characters and no newline after them.
  EXPECT_EQ(content.size(), 44u);
  EXPECT_EQ(content, core::text::base64_encode(first));
  EXPECT_EQ(tests::mode_of(key), 0600u);
  EXPECT_EQ(tests::mode_of(data), 0700u);

  tests::LogCapture log;
  auto again = load_or_create_jwt_secret(data);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, first);
  EXPECT_EQ(log.lines(), "");
}

TEST(JwtSecretTest, HandWrittenFilesAreDecodedLeniently) {
  const std::string counting(kCountingBase64);
  // Line breaks inside the text, missing padding and anything after the padding are tolerated. The
  // wrapped case takes 20 and then 23 of the 44 characters, which leaves out just the final "=".
  const std::pair<std::string, Bytes> cases[] = {
      {counting, kCounting},
      {"\n  " + counting.substr(0, 20) + "\r\n" + counting.substr(20, 23) + " \n", kCounting},  // wrapped, no "="
      {counting + "== trailing text", kCounting},
      {"\u3000" + counting + "\u00a0", kCounting},  // Unicode white space around it
      {"AABNYvCDXhlMMPkEGV6VGnBWLdRUNLVCDPcjHcwaVr+E", [] {  // longer secrets are kept whole
         // Forty-four characters without padding carry 33 bytes, so one byte follows the 32
         // counting ones.
         Bytes longer = kCounting;
         longer.push_back(0x80);
         return longer;
       }()},
  };
  for (const auto& [content, expected] : cases) {
    tests::TempDir temp;
    temp.write("jwt-secret.key", content);
    auto secret = load_or_create_jwt_secret(temp.path());
    ASSERT_TRUE(secret) << content << ": " << secret.error();
    EXPECT_EQ(*secret, expected) << content;
    // Accepting a loosely written file must not rewrite it in the tidy form.
    EXPECT_EQ(tests::read_file(temp / "jwt-secret.key"), content);
  }
}

TEST(JwtSecretTest, UnusableFilesStopStartUpAndAreKept) {
  const std::string counting(kCountingBase64);
  // A vertical tab or no-break space is refused inside the text, although Unicode white space
  // around it is accepted. Length is judged after decoding: 42 characters give ten full groups and
  // one more byte, 31 in all, which is one too few.
  const std::pair<std::string, std::string> cases[] = {
      {"", "jwt-secret.key is empty or invalid base64"},
      {" \n\t ", "jwt-secret.key is empty or invalid base64"},
      {"=" + counting, "jwt-secret.key is empty or invalid base64"},
      {counting.substr(0, 10) + "*" + counting.substr(10), "jwt-secret.key is empty or invalid base64"},
      {counting.substr(0, 10) + "\v" + counting.substr(10), "jwt-secret.key is empty or invalid base64"},
      {counting.substr(0, 10) + "\u00a0" + counting.substr(10), "jwt-secret.key is empty or invalid base64"},
      {"QQ", "jwt-secret.key holds a secret shorter than 32 bytes"},
      {counting.substr(0, 42), "jwt-secret.key holds a secret shorter than 32 bytes"},
  };
  for (const auto& [content, error] : cases) {
    tests::TempDir temp;
    temp.write("jwt-secret.key", content);
    auto secret = load_or_create_jwt_secret(temp.path());
    ASSERT_FALSE(secret) << content;
    EXPECT_EQ(secret.error(), error) << content;
    EXPECT_EQ(tests::read_file(temp / "jwt-secret.key"), content);
  }
}

TEST(JwtSecretTest, UnreadableOrBlockedPathsStopStartUp) {
  tests::TempDir temp;
  // The byte 0xff occurs in no valid UTF-8 text, so reading fails before any Base64 is looked at.
  temp.write("bytes/jwt-secret.key", "\xff\xfe");
  auto not_utf8 = load_or_create_jwt_secret(temp / "bytes");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), fmt::format("Could not read {}: stream did not contain valid UTF-8",
                                          (temp / "bytes" / "jwt-secret.key").string()));

  // A directory with the key's name is reported as a failure to create the file, not to read it.
  fs::create_directories(temp / "folder" / "jwt-secret.key");
  auto folder = load_or_create_jwt_secret(temp / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            fmt::format("Could not create {}: File exists", (temp / "folder" / "jwt-secret.key").string()));
}

TEST(JwtSecretTest, AStartKilledWhileWritingTheKeyLeavesNoneAndTheNextStartCreatesIt) {
  tests::TempDir temp;
  const fs::path data = temp / "data";
  auto ended_by = tests::run_killed_at_first_write([&] { (void)load_or_create_jwt_secret(data); });
  // SIGXFSZ is raised by a write beyond the file size limit, so this confirms that the start
  // really died while writing. No partial key may then be found under the final name, since a
  // later start would reject it.
  ASSERT_EQ(ended_by, SIGXFSZ);
  EXPECT_FALSE(fs::exists(data / "jwt-secret.key"));

  auto created = load_or_create_jwt_secret(data);
  ASSERT_TRUE(created) << created.error();
  auto reread = load_or_create_jwt_secret(data);
  ASSERT_TRUE(reread) << reread.error();
  // The second call reads from disk, so equality shows that the whole key was stored.
  EXPECT_EQ(*reread, *created);
}

TEST(JwtSecretTest, FirstInitialisationSetsTheSecretForGood) {
  EXPECT_TRUE(JwtUtil::secret().empty());
  tests::TempDir first;
  first.write("jwt-secret.key", kCountingBase64);
  ASSERT_TRUE(JwtUtil::initialize(first.path()));
  EXPECT_EQ(Bytes(JwtUtil::secret().begin(), JwtUtil::secret().end()), kCounting);

  tests::TempDir second;
  ASSERT_TRUE(JwtUtil::initialize(second.path()));
  // A later initialisation still loads or creates the key file in its own directory and reports
  // errors, yet the secret in memory stays the first one.
  EXPECT_TRUE(fs::exists(second / "jwt-secret.key"));
  EXPECT_EQ(Bytes(JwtUtil::secret().begin(), JwtUtil::secret().end()), kCounting);

  tests::TempDir broken;
  broken.write("jwt-secret.key", "");
  EXPECT_FALSE(JwtUtil::initialize(broken.path()));
  EXPECT_EQ(Bytes(JwtUtil::secret().begin(), JwtUtil::secret().end()), kCounting);
}

}  // namespace
}  // namespace dravik::server::auth

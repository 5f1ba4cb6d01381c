/*
 * Checks the full test a session token goes through: it must decode, must not be revoked, and its
 * account must exist. The fixture puts a real SessionStore and a real UserStore behind check(),
 * and token_for signs tokens with the same secret without registering them. The tests pin which
 * refusal wins when several apply.
 */
#include "server/auth/token_check.hpp"

#include <gtest/gtest.h>

#include "server/auth/session_store.hpp"
#include "server/auth/session_token.hpp"
#include "server/auth/user_store.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/auth/fake_hasher.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::int64_t kCheckTime = 1'700'000'000;
const std::vector<std::uint8_t> kCheckSecret(32, 0x42);

class TokenCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the file in place no first admin is made. "admin" is the only account, so "ghost" and
    // "Admin" are unknown.
    temp_.write("users.json", R"({"admin": {"username": "admin", "passwordHash": "fake:pw"}})");
    auto users = UserStore::open(temp_.path(), {std::make_shared<tests::FakeHasher>(), nullptr});
    ASSERT_TRUE(users) << users.error();
    users_ = *users;
  }
  std::string token_for(std::string user, std::string jti, std::int64_t iat = kCheckTime) {
    return encode_session_token({std::move(user), std::move(jti), iat, iat + kSessionLifetimeSeconds}, kCheckSecret);
  }
  std::expected<CurrentUser, TokenRefusal> check(std::string_view token, std::int64_t now = kCheckTime) {
    return check_session_token(token, sessions_, *users_, kCheckSecret, now);
  }

  tests::TempDir temp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kCheckTime);
  // Built from clock_, so it must stay declared after it.
  SessionStore sessions_{clock_};
  std::shared_ptr<UserStore> users_;
};

TEST_F(TokenCheckTest, AGoodTokenGivesItsCaller) {
  // The id j1 was never registered: a session the store does not know is accepted as long as
  // nothing revokes it.
  EXPECT_EQ(check(token_for("admin", "j1")), (CurrentUser{"admin", "j1", kCheckTime + kSessionLifetimeSeconds}));
}

TEST_F(TokenCheckTest, RefusalsComeInTheirOrder) {
  sessions_.revoke_session("revoked", "admin", kCheckTime + 100);
  sessions_.revoke_session("revoked-gone", "ghost", kCheckTime + 100);
  // Decoding comes first, then revocation, then the account; "revoked-gone" fails the last two and
  // must report Revoked. The expired token has an exp of kCheckTime - 61, one second past the
  // leeway. The blank id decodes to a token no one could revoke by id, so it counts as Invalid.
  const std::tuple<const char*, std::string, TokenRefusal> cases[] = {
      {"garbage", "not.a.token", TokenRefusal::Invalid},
      {"blank jti", token_for("admin", "  "), TokenRefusal::Invalid},
      {"expired", token_for("admin", "j", kCheckTime - kSessionLifetimeSeconds - 61), TokenRefusal::Invalid},
      {"revoked", token_for("admin", "revoked"), TokenRefusal::Revoked},
      {"revoked beats account", token_for("ghost", "revoked-gone"), TokenRefusal::Revoked},
      {"account gone", token_for("ghost", "j"), TokenRefusal::AccountGone},
      {"name case differs", token_for("Admin", "j"), TokenRefusal::AccountGone},
  };
  for (const auto& [what, token, refusal] : cases) EXPECT_EQ(check(token), std::unexpected(refusal)) << what;
  EXPECT_EQ(refusal_message(TokenRefusal::Invalid), "Invalid or expired session.");
  EXPECT_EQ(refusal_message(TokenRefusal::Revoked), "Session has been revoked.");
  EXPECT_EQ(refusal_message(TokenRefusal::AccountGone), "Account no longer exists.");
}

TEST_F(TokenCheckTest, AUserCutoffEndsEarlierTokensButNotTheReplacement) {
  const std::string old_token = token_for("admin", "old");
  sessions_.register_session("old", "admin", kCheckTime, kCheckTime + kSessionLifetimeSeconds);
  sessions_.revoke_user_sessions("admin");
  // Must follow the cut. Registered after it, "new" survives with the same iat as "old";
  // registered before it, the cut would end it too.
  sessions_.register_session("new", "admin", kCheckTime, kCheckTime + kSessionLifetimeSeconds);
  EXPECT_EQ(check(old_token), std::unexpected(TokenRefusal::Revoked));
  EXPECT_TRUE(check(token_for("admin", "new")));
  // A token from before the restart that the store never saw.
  EXPECT_EQ(check(token_for("admin", "unseen", kCheckTime - 5)), std::unexpected(TokenRefusal::Revoked));
}

}  // namespace
}  // namespace dravik::server::auth

/*
 * Runs the account flows by direct call, with no HTTP, against an AuthWorld that supplies the
 * context, a fake hasher and the audit log. A test usually mints a token, turns it into a caller
 * as the guard would see it, hands that caller to a flow and compares the body, status and cookie.
 * guard_verdict then tells whether a token still works: an empty string means accepted, anything
 * else is the refusal text. Login and password change draw on one limiter, so attempts add up
 * within a world.
 */
#include <gtest/gtest.h>

#include "server/web/controllers/auth/account_flow.hpp"
#include "server/web/controllers/auth/login_flow.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"

namespace dravik::tests {
namespace {

using server::web::controllers::auth::ChangePasswordRequest;
using server::web::controllers::auth::LoginRequest;
namespace flows = server::web::controllers::auth;

constexpr std::string_view kNewPassword = "a much better password";

// The whole body is compared as one string, so any extra field in the reply fails the test. The
// profile is given a TOTP secret on purpose: without one there would be nothing to leak.
TEST(MeTest, DescribesTheAccountWithoutHashOrSecret) {
  AuthWorld world({make_profile("ops", "ops password", std::string(kRfcSecret), true)});
  const auto caller = world.caller_of(world.token_for("ops"));
  EXPECT_EQ(body_text(flows::describe_me(world.context, caller)),
            R"({"icon":"emerald","totpEnabled":true,"username":"ops"})");
}

// The caller is resolved while the account exists and renamed afterwards, which puts the flow in
// the gap between a passed guard and a lookup that finds nobody.
TEST(MeTest, AccountGoneAfterTheGuardIsNotFound) {
  AuthWorld world;
  auto caller = world.caller_of(world.token_for("admin"));
  caller.username = "renamed meanwhile";
  EXPECT_EQ(verdict(flows::describe_me(world.context, caller)), "404 User not found");
}

// Two tokens for one account stand for two sessions, so ending the first must leave the second
// accepted.
TEST(LogoutTest, EndsOnlyTheCallersSessionAndRemovesTheCookieOnlyWhenSent) {
  AuthWorld world;
  const std::string token = world.token_for("admin");
  const std::string other = world.token_for("admin");

  const auto without_cookie = flows::log_out(world.context, world.caller_of(token), false);
  EXPECT_EQ(body_text(without_cookie), R"({"ok":true})");
  EXPECT_EQ(without_cookie->set_cookie, std::nullopt);
  EXPECT_EQ(world.guard_verdict(token), "Session has been revoked.");
  EXPECT_EQ(world.guard_verdict(other), "");

  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT; a year before it:
  const auto with_cookie = flows::log_out(world.context, world.caller_of(other), true);
  // Browsers match a cookie by name and path, so the removal has to repeat Path=/ or the original
  // cookie would stay.
  EXPECT_EQ(with_cookie->set_cookie, "dravik_session=; Path=/; Max-Age=0; Expires=Mon, 14 Nov 2022 22:13:20 GMT");
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{"[USER:admin] [LOGOUT] Session terminated",
                                                           "[USER:admin] [LOGOUT] Session terminated"}));
}

TEST(LogoutTest, UnknownSessionIsRecordedRevoked) {
  AuthWorld world;
  // A token from before a restart: signed, but its session was never registered here.
  const std::string token = world.token_for("admin");
  // Taken before the store is swapped, so the caller names a session that the new store has never
  // registered.
  const auto caller = world.caller_of(token);
  auto fresh = std::make_shared<auth::SessionStore>(world.clock);
  world.context.sessions = fresh;
  // The signed token passes even though the new store does not know its session. Logout therefore
  // has to record a revocation for an unknown session; updating known entries alone would leave
  // the token usable.
  ASSERT_EQ(world.guard_verdict(token), "");
  flows::log_out(world.context, caller, false);
  EXPECT_EQ(world.guard_verdict(token), "Session has been revoked.");
}

class ChangePasswordTest : public ::testing::Test {
 protected:
  // Keeps the full outcome in last, so a test can compare the short verdict first and then look at
  // the body and cookie.
  std::string change(std::string username, std::string current, std::string fresh) {
    last = flows::change_password(world.context, caller,
                                  ChangePasswordRequest{std::move(username), std::move(current), std::move(fresh)},
                                  kClient);
    return verdict(last);
  }

  // Members initialise in declaration order: the token needs the world and the caller needs the
  // token, so these lines cannot be reordered.
  AuthWorld world;
  std::string token = world.token_for("admin");
  auth::CurrentUser caller = world.caller_of(token);
  flows::AuthOutcome last;
};

TEST_F(ChangePasswordTest, RevokesEverySessionAndHandsOutAWorkingToken) {
  const std::string other_browser = world.token_for("admin");

  // Spaces around the name are tolerated, while the refusal table below shows that a different
  // case, "Admin", counts as another account.
  ASSERT_EQ(change("  admin ", std::string(kAdminPassword), std::string(kNewPassword)), "200");
  const std::string fresh = last->body["token"];
  EXPECT_EQ(body_text(last), R"({"ok":true,"token":")" + fresh + R"("})");
  EXPECT_EQ(last->set_cookie, "dravik_session=" + fresh + "; HttpOnly; SameSite=Strict; Secure; Path=/");
  EXPECT_EQ(world.guard_verdict(token), "Session has been revoked.");
  EXPECT_EQ(world.guard_verdict(other_browser), "Session has been revoked.");
  EXPECT_EQ(world.guard_verdict(fresh), "");
  EXPECT_EQ(world.audit_lines(),
            (std::vector<std::string>{
                "[USER:admin] [PASSWORD_CHANGED] Password successfully changed; all existing sessions revoked"}));

  // The old password must fail and the new one must pass at login too, which shows the stored hash
  // changed and not just the sessions.
  const auto old_login = flows::log_in(world.context, LoginRequest{"admin", std::string(kAdminPassword), {}}, kClient);
  EXPECT_EQ(verdict(old_login), "401 Invalid username or password");
  const auto new_login = flows::log_in(world.context, LoginRequest{"admin", std::string(kNewPassword), {}}, kClient);
  EXPECT_EQ(verdict(new_login), "200");
}

struct RefusedChange {
  const char* what;
  std::string username;
  std::string current;
  std::string fresh;
  std::string expected;
  std::size_t counted;  // keys in the login limiter afterwards
};

// Each row pins which check answers first. A foreign account or an empty field is refused before
// an attempt is counted (0 keys), while the later refusals leave one key. "wrong" with "1234567"
// breaks two rules and gets the 401, so the current password is checked before the new one's
// length.
TEST_F(ChangePasswordTest, RefusalsInTheirOrder) {
  // Joined from parts because a plain literal would end at the NUL. The 11 bytes before it already
  // satisfy the minimum of 8, so only the NUL rule can refuse this password.
  const std::string nul_password = std::string("long enough") + std::string(1, '\0') + "tail";
  const RefusedChange cases[] = {
      {"another account", "Admin", std::string(kAdminPassword), std::string(kNewPassword),
       "401 Cannot change credentials for another user account.", 0},
      {"empty new password", "admin", std::string(kAdminPassword), "", "400 All fields are required", 0},
      {"empty current password", "admin", "", std::string(kNewPassword), "400 All fields are required", 0},
      {"seven bytes", "admin", std::string(kAdminPassword), "1234567", "400 New password must be at least 8 characters",
       1},
      {"wrong current and too short", "admin", "wrong", "1234567", "401 Invalid current password", 1},
      {"NUL in the new password", "admin", std::string(kAdminPassword), nul_password,
       "400 New password must not contain NUL characters", 1},
  };
  for (const RefusedChange& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the key an earlier row left behind; otherwise a later row would find 1 key even if it
    // had counted nothing itself.
    world.context.login_limiter->reset(auth::login_limit_key("admin", kClient));
    EXPECT_EQ(change(c.username, c.current, c.fresh), c.expected);
    EXPECT_EQ(world.context.login_limiter->key_count(), c.counted);
    EXPECT_EQ(world.guard_verdict(token), "");
  }
  EXPECT_EQ(world.audit_lines(), std::vector<std::string>{});
  EXPECT_EQ(world.context.users->find_user("admin")->password_hash, FakeHasher::hash_of(kAdminPassword));
}

TEST_F(ChangePasswordTest, SharesTheLoginAllowanceBothWays) {
  // Ten wrong logins use up the allowance, so the change is refused although its current password
  // is right.
  for (int i = 0; i < 10; ++i) flows::log_in(world.context, LoginRequest{"admin", "wrong", {}}, kClient);
  EXPECT_EQ(change("admin", std::string(kAdminPassword), std::string(kNewPassword)),
            "429 Too many login attempts. Retry in 900s.");

  // The first world's allowance is spent, so the opposite direction needs a world with an
  // untouched limiter.
  AuthWorld fresh_world;
  const auto fresh_caller = fresh_world.caller_of(fresh_world.token_for("admin"));
  for (int i = 0; i < 10; ++i) {
    flows::change_password(fresh_world.context, fresh_caller, ChangePasswordRequest{"admin", "wrong", "whatever-long"},
                           kClient);
  }
  EXPECT_EQ(verdict(flows::log_in(fresh_world.context, LoginRequest{"admin", std::string(kAdminPassword), {}}, kClient)),
            "429 Too many login attempts. Retry in 900s.");
}

TEST_F(ChangePasswordTest, ChangeLosingARaceWithAnotherChangeIsRejected) {
  // While this request's bcrypt check runs (outside the store's lock),
  // another request changes the password: this one must not apply.
  bool changed_elsewhere = false;
  // The flag is set before the nested change starts, so a verification made by that change returns
  // at once instead of starting yet another change.
  world.hasher->on_verify = [this, &changed_elsewhere] {
    if (std::exchange(changed_elsewhere, true)) return;
    auto other = world.context.users->update_user_profile(
        {"admin", std::string(kAdminPassword), std::nullopt, "changed elsewhere", std::nullopt});
    ASSERT_TRUE(other.has_value());
  };
  EXPECT_EQ(change("admin", std::string(kAdminPassword), std::string(kNewPassword)), "401 Invalid current password");
  // The password set by the other request stays, and the caller's session survives because the
  // losing change revoked nothing.
  EXPECT_EQ(world.context.users->find_user("admin")->password_hash, FakeHasher::hash_of("changed elsewhere"));
  EXPECT_EQ(world.guard_verdict(token), "");
}

}  // namespace
}  // namespace dravik::tests

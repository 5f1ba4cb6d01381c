/*
 * Calls update_profile directly to check renames, password changes and icon changes by the answer,
 * the stored account, the audit lines and which tokens the guard still accepts. Each test starts
 * with admin signed in, and update() keeps the outcome so that a test can look at its body and
 * cookie after the verdict. A new password brings a fresh token in the answer, while a rename
 * alone brings none. Some tests also go through log_in, because both flows draw on the same
 * allowance of attempts.
 */
#include <gtest/gtest.h>

#include "server/web/controllers/auth/login_flow.hpp"
#include "server/web/controllers/auth/profile_flow.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"

namespace dravik::tests {
namespace {

using server::web::controllers::auth::LoginRequest;
using server::web::controllers::auth::ProfileUpdateRequest;
namespace flows = server::web::controllers::auth;

constexpr std::string_view kChangedPassword = "a much better password";

class ProfileTest : public ::testing::Test {
 protected:
  // Replaces `last` but leaves `caller` as it was, so after a rename a test that goes on must load
  // the caller again from the new token.
  std::string update(ProfileUpdateRequest request) {
    last = flows::update_profile(world.context, caller, request, kClient);
    return verdict(last);
  }
  // Names admin and gives the right current password, so a refusal comes from the optional fields
  // or the allowance.
  static ProfileUpdateRequest request(std::optional<std::string> new_username = std::nullopt,
                                      std::optional<std::string> new_password = std::nullopt,
                                      std::optional<std::string> icon = std::nullopt) {
    return ProfileUpdateRequest{"admin", std::string(kAdminPassword), std::move(new_username), std::move(new_password),
                                std::move(icon)};
  }

  // Members are initialised in the order they are declared: the token needs the world, and the
  // caller is read from the token. Moving them would use a member before it exists.
  AuthWorld world{{make_profile("other", "other password")}};
  std::string token = world.token_for("admin");
  auth::CurrentUser caller = world.caller_of(token);
  flows::AuthOutcome last;
};

TEST_F(ProfileTest, RenameWithoutPasswordIssuesNoTokenAndEndsTheOldName) {
  // Name and icon are both stored without the spaces around them. The rename ends the caller's
  // session and the answer holds neither token nor cookie, so the user has to log in again.
  EXPECT_EQ(update(request("  root  ", std::nullopt, " diamond ")), "200");
  EXPECT_EQ(body_text(last), R"({"ok":true,"username":"root"})");
  EXPECT_EQ(last->set_cookie, std::nullopt);
  EXPECT_EQ(world.context.users->find_user("admin"), std::nullopt);
  const auto root = world.context.users->find_user("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->icon, "diamond");
  // The line is written under the name the caller signed in with; the target is the name after the
  // update.
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{"[USER:admin] [PROFILE_UPDATED] Target profile updated: root"}));
  // The old name's token is dead, and stays dead if the name is taken again.
  EXPECT_EQ(world.guard_verdict(token), "Session has been revoked.");
}

TEST_F(ProfileTest, NewPasswordEndsOtherSessionsAndKeepsTheCallerSignedIn) {
  // Both tokens are issued before the change. The other browser's must end along with the caller's
  // own, while the other account's must survive: sessions are ended by account, and only the fresh
  // token still works for admin.
  const std::string other_browser = world.token_for("admin");
  const std::string other_account = world.token_for("other");
  EXPECT_EQ(update(request(std::nullopt, std::string(kChangedPassword))), "200");
  const std::string fresh = last->body["token"];
  EXPECT_EQ(body_text(last), R"({"ok":true,"token":")" + fresh + R"(","username":"admin"})");
  EXPECT_EQ(last->set_cookie, "dravik_session=" + fresh + "; HttpOnly; SameSite=Strict; Secure; Path=/");
  EXPECT_EQ(world.guard_verdict(other_browser), "Session has been revoked.");
  EXPECT_EQ(world.guard_verdict(token), "Session has been revoked.");
  EXPECT_EQ(world.guard_verdict(other_account), "");
  EXPECT_EQ(world.caller_of(fresh).username, "admin");
}

TEST_F(ProfileTest, RenameWithPasswordIssuesTheTokenForTheNewName) {
  EXPECT_EQ(update(request("root", std::string(kChangedPassword))), "200");
  // The token has to carry the new name, since the account can no longer be found under the old
  // one.
  EXPECT_EQ(world.caller_of(last->body["token"].get<std::string>()).username, "root");
  EXPECT_EQ(verdict(flows::log_in(world.context, LoginRequest{"root", std::string(kChangedPassword), {}}, kClient)), "200");
}

TEST_F(ProfileTest, NamesThatKeepTheAccountWhereItIs) {
  // Only spaces, or only a change of ASCII letter case, is no rename; the
  // answer names the account as it stays.
  for (const char* name : {"   ", "ADMIN"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(update(request(name)), "200");
    EXPECT_EQ(body_text(last), R"({"ok":true,"username":"admin"})");
    EXPECT_TRUE(world.context.users->find_user("admin").has_value());
  }
  // An update that leaves the name as it is still writes its audit line, one for each pass of the
  // loop. The session goes on, unlike after a real rename.
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{
                                     "[USER:admin] [PROFILE_UPDATED] Target profile updated: admin",
                                     "[USER:admin] [PROFILE_UPDATED] Target profile updated: admin",
                                 }));
  EXPECT_EQ(world.guard_verdict(token), "");
}

// Letter case beyond ASCII tells names apart: the answer names the new one.
TEST_F(ProfileTest, ANameDifferingInNonAsciiLetterCaseRenamesAndTheAnswerSaysSo) {
  EXPECT_EQ(update(request("Émile", std::string(kChangedPassword))), "200");
  // The password change ended the old token, and the next request names Émile as its target. With
  // the old caller it would be refused as a change to another account.
  caller = world.caller_of(last->body["token"].get<std::string>());
  // É and é are different bytes in UTF-8 and ASCII case folding leaves them alone, so this counts
  // as a rename where ADMIN for admin did not.
  EXPECT_EQ(update({"Émile", std::string(kChangedPassword), "émile", {}, {}}), "200");
  EXPECT_EQ(body_text(last), R"({"ok":true,"username":"émile"})");
  EXPECT_EQ(world.context.users->find_user("Émile"), std::nullopt);
  EXPECT_TRUE(world.context.users->find_user("émile").has_value());
}

// An empty new password counts as none given, not as one that is too short: the answer has no
// token and the caller's session goes on.
TEST_F(ProfileTest, EmptyNewPasswordChangesNothingButIsFine) {
  EXPECT_EQ(update(request(std::nullopt, "")), "200");
  EXPECT_EQ(body_text(last), R"({"ok":true,"username":"admin"})");
  EXPECT_EQ(world.guard_verdict(token), "");
}

TEST_F(ProfileTest, RefusalsChangeNothingAndWriteNoAudit) {
  struct Case {
    const char* what;
    ProfileUpdateRequest request;
    std::string expected;
  };
  // "Admin" counts as another account, while " admin " gets past that check and stops at the
  // missing password: the target is trimmed but its case must match. The last row breaks two
  // rules, a taken name and a password of 7 characters, and the name is reported, so it is checked
  // before the length.
  const Case cases[] = {
      {"another account", {"Admin", std::string(kAdminPassword), {}, {}, {}},
       "401 Cannot modify profile data for another user account."},
      {"no current password", {" admin ", "", {}, {}, {}}, "400 Current password is required"},
      {"wrong current password", {"admin", "wrong", {}, {}, {}}, "401 Invalid credentials"},
      {"short new password", request(std::nullopt, "1234567"), "400 New password must be at least 8 characters"},
      {"name taken", request("other", "1234567"), "400 Username 'other' is already taken"},
  };
  // The rows share one world, so a change made by any of them would show in the checks after the
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update(c.request), c.expected);
  }
  EXPECT_EQ(world.audit_lines(), std::vector<std::string>{});
  EXPECT_EQ(world.context.users->find_user("admin")->password_hash, FakeHasher::hash_of(kAdminPassword));
  EXPECT_EQ(world.guard_verdict(token), "");
}

// Ten wrong confirmations use up the allowance for admin at this address, for profile changes and
// logins alike. Both refused requests carry the right password, and the count of ten verifications
// shows that neither got as far as checking it.
TEST_F(ProfileTest, WrongPasswordsDrawOnTheLoginAllowance) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(update({"admin", "wrong", {}, {}, {}}), "401 Invalid credentials");
  EXPECT_EQ(update(request("root")), "429 Too many login attempts. Retry in 900s.");
  EXPECT_EQ(verdict(flows::log_in(world.context, LoginRequest{"admin", std::string(kAdminPassword), {}}, kClient)),
            "429 Too many login attempts. Retry in 900s.");
  EXPECT_EQ(world.hasher->verifies, 10);
}

// The tenth attempt is still allowed, and its success removes the key altogether: no key is left,
// rather than one with a lower count.
TEST_F(ProfileTest, SuccessStartsTheAllowanceAfresh) {
  for (int i = 0; i < 9; ++i) update({"admin", "wrong", {}, {}, {}});
  EXPECT_EQ(update(request(std::nullopt, std::nullopt, "gold")), "200");
  EXPECT_EQ(world.context.login_limiter->key_count(), 0u);
}

}  // namespace
}  // namespace dravik::tests

/*
 * Calls log_in directly on an AuthWorld and judges each attempt by its verdict text, the audit
 * lines, the hasher's verification count and the limiter's and session store's counts. The first
 * tests cover passwords and the allowance of ten attempts; the fixture and the tests after it
 * cover accounts that hold a TOTP secret. Time is read from the world's clock, which tests move by
 * hand, so windows and code steps can be checked to the second. Attempts in one world share its
 * limiter, sessions and accounts, so their order matters.
 */
#include <gtest/gtest.h>

#include "server/web/controllers/auth/login_flow.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"

namespace dravik::tests {
namespace {

using server::web::controllers::auth::LoginRequest;
using server::web::controllers::auth::log_in;

// Without a code the field stays nullopt, which is a different input from an empty code; the
// two-factor tests try both.
LoginRequest login(std::string username, std::string_view password, std::optional<std::string> code = std::nullopt) {
  return LoginRequest{std::move(username), std::string(password), std::move(code)};
}

TEST(LoginTest, SuccessIssuesAWorkingSessionWithItsCookieAndAuditLine) {
  AuthWorld world;
  const auto outcome = log_in(world.context, login("admin", kAdminPassword), kClient);
  ASSERT_EQ(verdict(outcome), "200");
  const std::string token = outcome->body["token"];
  EXPECT_EQ(body_text(outcome), R"({"token":")" + token + R"(","username":"admin"})");
  EXPECT_EQ(outcome->set_cookie, "dravik_session=" + token + "; HttpOnly; SameSite=Strict; Secure; Path=/");
  // An empty guard verdict means the token is accepted; a refused token gives the refusal text
  // instead.
  EXPECT_EQ(world.guard_verdict(token), "");
  EXPECT_EQ(world.caller_of(token).username, "admin");
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{"[USER:admin] [LOGIN_SUCCESS] Authenticated successfully"}));
  EXPECT_EQ(world.hasher->verifies, 1);
}

struct FailedLogin {
  const char* what;
  std::string username;
  std::string password;
};

// Every failed password check costs one verification: unknown names and
// empty or NUL-holding passwords take the dummy hash, so the time taken says
// nothing about which names exist.
TEST(LoginTest, EveryWrongCredentialIsOneVerificationOneAuditLineAndOneCountedAttempt) {
  // The NUL row is put together from separate strings because a literal converted to std::string
  // would end at the NUL. A check that stopped at the NUL would see only the right password and
  // let it in. The last two rows show that login looks names up exactly, without trimming or
  // folding case.
  const FailedLogin cases[] = {
      {"wrong password", "admin", "wrong password"},
      {"unknown user", "nobody", std::string(kAdminPassword)},
      {"empty password", "admin", ""},
      {"password with NUL after the right one", "admin", std::string(kAdminPassword) + std::string(1, '\0') + "x"},
      {"name differing in case", "Admin", std::string(kAdminPassword)},
      {"name with spaces around it", " admin ", std::string(kAdminPassword)},
  };
  for (const FailedLogin& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a world of its own, since the counts below are exact and would otherwise add
    // up from row to row.
    AuthWorld world;
    const auto outcome = log_in(world.context, login(c.username, c.password), kClient);
    EXPECT_EQ(verdict(outcome), "401 Invalid username or password");
    EXPECT_EQ(world.hasher->verifies, 1);
    // The audit line carries the name as it was typed, with its case and spaces.
    EXPECT_EQ(world.audit_lines(),
              (std::vector<std::string>{"[USER:" + c.username + "] [LOGIN_FAILED] Invalid credentials"}));
    EXPECT_EQ(world.context.login_limiter->key_count(), 1u);
    EXPECT_EQ(world.context.sessions->session_count(), 0u);
  }
}

TEST(LoginTest, EleventhAttemptWithinTheWindowIsRefusedUnauditedEvenWithTheRightPassword) {
  AuthWorld world;
  // Admin, admin and " admin " from one address draw on one allowance.
  const std::string names[] = {"Admin", "admin", " admin "};
  // The ten attempts split 4, 3 and 3 over the three spellings, so no spelling reaches ten alone.
  // The refusal that follows is only possible if all three share one key.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(verdict(log_in(world.context, login(names[i % 3], "wrong"), kClient)),
              "401 Invalid username or password");
  }
  // Less than a second into the window: the fraction left over is dropped.
  world.clock->advance(std::chrono::milliseconds(500));
  // Of the 900 s window 899.5 s are left, reported as 899. The refusal comes before the password
  // check and the audit, so both counts below stay at ten.
  const auto refused = log_in(world.context, login("admin", kAdminPassword), kClient);
  EXPECT_EQ(verdict(refused), "429 Too many login attempts. Retry in 899s.");
  EXPECT_EQ(world.hasher->verifies, 10);
  EXPECT_EQ(world.audit_lines().size(), 10u);

  // Another address keeps its own allowance; the window runs out after 900 s.
  EXPECT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword), "::1")), "200");
  // Now 899.5 s have passed and half a second is left; the text says 1, not the 0 that dropping
  // the fraction would give.
  world.clock->advance(std::chrono::seconds(899));
  EXPECT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword), kClient)),
            "429 Too many login attempts. Retry in 1s.");
  // At 900.5 s the window is over. It runs from the early failures: the refused attempts in
  // between have not extended it.
  world.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword), kClient)), "200");
}

// A success must clear the failures before it, not just go uncounted. If the nine were still held,
// the second failure of the loop at the latest would get 429; instead a full ten pass before the
// eleventh is refused with a new 900 s window.
TEST(LoginTest, SuccessStartsTheKeyAfresh) {
  AuthWorld world;
  for (int i = 0; i < 9; ++i) log_in(world.context, login("admin", "wrong"), kClient);
  ASSERT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword), kClient)), "200");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(verdict(log_in(world.context, login("admin", "wrong"), kClient)), "401 Invalid username or password");
  }
  EXPECT_EQ(verdict(log_in(world.context, login("admin", "wrong"), kClient)),
            "429 Too many login attempts. Retry in 900s.");
}

TEST(LoginTest, EmptyAndBlankNamesShareTheUnknownKey) {
  AuthWorld world;
  // Odd passes send an empty name and even ones a space and a tab; with the two spaces below, all
  // eleven come down to the same key. Admin still gets in from the same address, so the name is
  // part of the key and not the address alone.
  for (int i = 0; i < 10; ++i) log_in(world.context, login(i % 2 ? "" : " \t", "x"), kClient);
  EXPECT_EQ(verdict(log_in(world.context, login("  ", "x"), kClient)), "429 Too many login attempts. Retry in 900s.");
  EXPECT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword), kClient)), "200");
}

// Two-factor accounts: "ops" holds RFC 6238's test key.
class TwoFactorLoginTest : public ::testing::Test {
 protected:
  // The clock is set to the moment for which kRfcCode is the current code of this secret; at
  // another time the tests' codes would not fit.
  TwoFactorLoginTest() : world({make_profile("ops", "ops password", std::string(kRfcSecret), true)}) {
    world.clock->set_unix_seconds(kRfcTime);
  }

  // The password is right in each attempt, so only the code and the clock decide the outcome.
  std::string attempt(std::optional<std::string> code) {
    return verdict(log_in(world.context, login("ops", "ops password", std::move(code)), kClient));
  }

  AuthWorld world;
};

TEST_F(TwoFactorLoginTest, CurrentCodeLogsInOnceAndItsReplayIsRefused) {
  EXPECT_EQ(attempt(std::string(kRfcCode)), "200");
  // The clock has not moved, so the code is still current and is refused only because its step was
  // used. The success before it cleared the key, so the one key counted below comes from this
  // replay.
  EXPECT_EQ(attempt(std::string(kRfcCode)), "401 Invalid TOTP two-factor code");
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{
                                     "[USER:ops] [LOGIN_SUCCESS] Authenticated successfully",
                                     "[USER:ops] [LOGIN_FAILED] Invalid TOTP code",
                                 }));
  // The replay stays counted: the password was right, the attempt was not.
  EXPECT_EQ(world.context.login_limiter->key_count(), 1u);
}

TEST_F(TwoFactorLoginTest, ACodeUsedBeforeARestartIsRefusedAfterIt) {
  EXPECT_EQ(attempt(std::string(kRfcCode)), "200");
  // The panel restarts within the code's step: the accounts come back from users.json.
  auto reopened = auth::UserStore::open(world.dir.path(), {.hasher = world.hasher});
  ASSERT_TRUE(reopened) << reopened.error();
  // Only the account store is replaced, and the clock stays in the same step. The refusal below
  // therefore depends on the used step having been saved with the account.
  world.context.users = *reopened;
  EXPECT_EQ(attempt(std::string(kRfcCode)), "401 Invalid TOTP two-factor code");
}

TEST_F(TwoFactorLoginTest, MissingWrongOrPaddedCodesAreRefusedAndAudited) {
  // The last three are 005924 with a space on either side or without its leading zeros; a check
  // that trimmed codes or compared them as numbers would take them. Six attempts stay below the
  // allowance of ten, so no row is answered 429.
  const std::optional<std::string> codes[] = {std::nullopt, "", "000000", " 005924", "005924 ", "5924"};
  for (const auto& code : codes) {
    SCOPED_TRACE(code.value_or("<absent>"));
    EXPECT_EQ(attempt(code), "401 Invalid TOTP two-factor code");
  }
  EXPECT_EQ(world.audit_lines().size(), std::size(codes));
  EXPECT_EQ(world.audit_lines().back(), "[USER:ops] [LOGIN_FAILED] Invalid TOTP code");
  EXPECT_EQ(world.context.sessions->session_count(), 0u);
}

// A step is the Unix time divided by 30, rounded down: 1111111079 / 30 = 37037035.97, the last
// second of step 37037035. Using the next step's code there does not block 050471 afterwards,
// because its step is later still.
TEST_F(TwoFactorLoginTest, NeighbouringStepsAreAcceptedTwoStepsBackIsNot) {
  // 081804 is the code of step 37037036.
  world.clock->set_unix_seconds(1111111079);  // step 37037035: 081804 is the next step
  EXPECT_EQ(attempt("081804"), "200");
  world.clock->set_unix_seconds(1111111111);  // step 37037037: 050471 is current
  EXPECT_EQ(attempt("050471"), "200");
  world.clock->set_unix_seconds(1111111141);  // step 37037038: 081804 is two steps back
  EXPECT_EQ(attempt("081804"), "401 Invalid TOTP two-factor code");
}

// 081804 has not been used in this world. It is refused because its step, 37037036, lies before
// the last accepted one, 37037037: a code must belong to a later step than the one used last.
TEST_F(TwoFactorLoginTest, OlderCodeIsRefusedOnceALaterOneWasUsed) {
  world.clock->set_unix_seconds(1111111111);
  EXPECT_EQ(attempt("050471"), "200");   // step T
  EXPECT_EQ(attempt("081804"), "401 Invalid TOTP two-factor code");  // step T-1, still in the window
}

// The passwords are right, so the refusals come from the two-factor check. "lower" holds the RFC
// key in lower case: a decoder that folded case would find this code correct. "short" has 16
// characters of 5 bits, which makes the 10 bytes.
TEST(TwoFactorAccountsTest, SecretsThatCannotBeCheckedFailEveryCode) {
  // Lower case and "=" padding are not base32 as stored; 10 bytes is too short.
  AuthWorld world({make_profile("lower", "pw-lower", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq", true),
                   make_profile("padded", "pw-padded", "GEZDGNBVGY3TQOJQGEZDGNBVGY======", true),
                   make_profile("short", "pw-short", "GEZDGNBVGY3TQOJQ", true)});
  world.clock->set_unix_seconds(kRfcTime);
  for (const char* name : {"lower", "padded", "short"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verdict(log_in(world.context, login(name, std::string("pw-") + name, std::string(kRfcCode)), kClient)),
              "401 Invalid TOTP two-factor code");
  }
}

// The colon is a problem only for the label in the URI that setup builds. Checking a code needs no
// label, so an account that already has its secret must still get in.
TEST(TwoFactorAccountsTest, NameWithColonStillLogsInWithItsCode) {
  AuthWorld world({make_profile("ops:eu", "colon password", std::string(kRfcSecret), true)});
  world.clock->set_unix_seconds(kRfcTime);
  EXPECT_EQ(verdict(log_in(world.context, login("ops:eu", "colon password", std::string(kRfcCode)), kClient)), "200");
}

TEST(TwoFactorAccountsTest, EnabledWithoutSecretCannotLogInAndIsLogged) {
  // The capture starts before the login so that it is in place when the warning is written. The
  // caller gets the same 401 as for a wrong code; only the log tells that the secret is missing.
  LogCapture log;
  AuthWorld world({make_profile("half", "half password", std::nullopt, true)});
  EXPECT_EQ(verdict(log_in(world.context, login("half", "half password", std::string(kRfcCode)), kClient)),
            "401 Invalid TOTP two-factor code");
  EXPECT_EQ(world.audit_lines(), (std::vector<std::string>{"[USER:half] [LOGIN_FAILED] Invalid TOTP code"}));
  EXPECT_NE(log.lines().find("WARN dravik_server::auth: Two-factor authentication is on for user half but no "
                             "secret is stored; login refused"),
            std::string::npos)
      << log.lines();
}

TEST(TwoFactorAccountsTest, CodeIsIgnoredWithoutTwoFactor) {
  AuthWorld world;
  EXPECT_EQ(verdict(log_in(world.context, login("admin", kAdminPassword, "garbage"), kClient)), "200");
}

// The account has a secret but its flag is off: the flag decides whether login asks for a code,
// not the presence of a secret.
TEST(TwoFactorAccountsTest, PendingSetupDoesNotAskForACode) {
  AuthWorld world({make_profile("pending", "pending password", std::string(kRfcSecret), false)});
  EXPECT_EQ(verdict(log_in(world.context, login("pending", "pending password"), kClient)), "200");
}

}  // namespace
}  // namespace dravik::tests

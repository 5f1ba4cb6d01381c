/*
 * Takes an account through the stages of two-factor sign-in by calling the flows directly: setup
 * stores a pending secret, enabling confirms it with a code, and disabling removes it. Logins in
 * between show at which stage a code is asked for. Setup draws its secret at random, so tests that
 * need a known code write kRfcSecret into the user store themselves. The clock stands at kRfcTime
 * unless a test moves it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/auth/totp.hpp"
#include "server/web/controllers/auth/login_flow.hpp"
#include "server/web/controllers/auth/two_factor_flow.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"

namespace dravik::tests {
namespace {

using server::web::controllers::auth::LoginRequest;
using server::web::controllers::auth::TotpEnableRequest;
namespace flows = server::web::controllers::auth;

class TwoFactorTest : public ::testing::Test {
 protected:
  // The world is declared before the caller and so is built first, which the caller's token
  // depends on. Derived fixtures pass another name to run the same helpers on an account of that
  // name.
  explicit TwoFactorTest(std::string name = "admin") : world(extra_for(name)), caller(world.caller_of(world.token_for(name))) {
    world.clock->set_unix_seconds(kRfcTime);
  }

  // Admin needs no extra profile because AuthWorld already has that account. The function is
  // static since the constructor calls it before any member exists.
  static std::vector<auth::UserProfile> extra_for(const std::string& name) {
    if (name == "admin") return {};
    return {make_profile(name, "their password")};
  }

  // After a failed setup this returns an empty string, so the failure is recorded without reading
  // the body of an outcome that has none.
  std::string setup_secret() {
    const auto outcome = flows::set_up_two_factor(world.context, caller);
    EXPECT_EQ(verdict(outcome), "200");
    return outcome ? std::string(outcome->body["secret"]) : std::string();
  }
  std::string enable(std::string code) {
    return verdict(flows::enable_two_factor(world.context, caller, TotpEnableRequest{std::move(code)}));
  }
  // The code of the current step for a secret that setup drew at random.
  std::string current_code(const std::string& secret) {
    // Steps last 30 s, and the counter is taken from kRfcTime, not from the clock: once a test
    // advances the clock, this is no longer the current code.
    return auth::hotp_code(*auth::base32_decode(secret), static_cast<std::uint64_t>(kRfcTime / 30));
  }
  // Logs in as admin with the right password, whoever `caller` is.
  std::string login_with(std::optional<std::string> code) {
    return verdict(flows::log_in(world.context, LoginRequest{"admin", std::string(kAdminPassword), std::move(code)},
                                 kClient));
  }
  // Reads the store again on each call, so it shows what a flow has saved. It throws if the
  // account is gone.
  auth::UserProfile stored() { return world.context.users->find_user(caller.username).value(); }

  AuthWorld world;
  auth::CurrentUser caller;
};

TEST_F(TwoFactorTest, SetupStoresAPendingSecretAndGivesItsKeyUri) {
  const auto outcome = flows::set_up_two_factor(world.context, caller);
  ASSERT_EQ(verdict(outcome), "200");
  const std::string secret = outcome->body["secret"];
  // 32 base32 characters of 5 bits make 160 bits, a key of 20 bytes.
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(secret, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }));
  EXPECT_EQ(body_text(outcome), R"({"qrUrl":"otpauth://totp/Dravik%20Server:admin?secret=)" + secret +
                                    R"(&issuer=Dravik%20Server","secret":")" + secret + R"("})");
  EXPECT_EQ(stored().totp_secret, secret);
  EXPECT_FALSE(stored().totp_enabled);
  EXPECT_EQ(world.audit_lines(), std::vector<std::string>{});
  // Pending: login does not ask for a code yet.
  EXPECT_EQ(login_with(std::nullopt), "200");
}

TEST_F(TwoFactorTest, EnableThenLoginNeedsAFreshCode) {
  // Leaves the account as setup would, pending, but with a secret for which kRfcCode is the right
  // code.
  world.context.users->set_totp_state("admin", std::string(kRfcSecret), false);
  // A refused code does not use up its step: the same digits without the extra character are
  // accepted two lines on.
  EXPECT_EQ(enable(" 005924"), "401 Invalid confirmation code");
  EXPECT_EQ(enable("005924\n"), "401 Invalid confirmation code");
  EXPECT_EQ(enable(std::string(kRfcCode)), "200");
  EXPECT_TRUE(stored().totp_enabled);
  EXPECT_EQ(stored().totp_secret, kRfcSecret);
  EXPECT_EQ(world.audit_lines(),
            (std::vector<std::string>{"[USER:admin] [2FA_ENABLED] Two-factor authentication activated"}));

  // The code that enabled cannot log in; the next step's code can.
  EXPECT_EQ(login_with(std::string(kRfcCode)), "401 Invalid TOTP two-factor code");
  EXPECT_EQ(login_with(std::nullopt), "401 Invalid TOTP two-factor code");
  // Enabling used up the current step. After 30 s the counter is one higher, so the next code is
  // past the last one used and logs in.
  world.clock->advance(std::chrono::seconds(30));
  const std::string next = auth::hotp_code(*auth::base32_decode(kRfcSecret), kRfcTime / 30 + 1);
  EXPECT_EQ(login_with(next), "200");
}

TEST_F(TwoFactorTest, EnableReplayIsRefused) {
  world.context.users->set_totp_state("admin", std::string(kRfcSecret), false);
  ASSERT_EQ(enable(std::string(kRfcCode)), "200");
  // Enabling checks the code even when two-factor is already on, and the first call has used this
  // step. The refusal adds no audit line.
  EXPECT_EQ(enable(std::string(kRfcCode)), "401 Invalid confirmation code");
  EXPECT_EQ(world.audit_lines().size(), 1u);
}

TEST_F(TwoFactorTest, SecondSetupReplacesTheFirstSecret) {
  const std::string first = setup_secret();
  const std::string second = setup_secret();
  ASSERT_NE(first, second);
  // The second setup has overwritten the first secret, so an authenticator app that still holds
  // the first gives codes that no longer count.
  EXPECT_EQ(enable(current_code(first)), "401 Invalid confirmation code");
  EXPECT_EQ(enable(current_code(second)), "200");
}

TEST_F(TwoFactorTest, SetupWhileOnLeavesItPending) {
  world.context.users->set_totp_state("admin", std::string(kRfcSecret), true);
  setup_secret();
  EXPECT_FALSE(stored().totp_enabled);
  EXPECT_EQ(login_with(std::nullopt), "200");
}

TEST_F(TwoFactorTest, DisableForgetsTheSecretSoEnableNeedsSetupAgain) {
  world.context.users->set_totp_state("admin", std::string(kRfcSecret), true);
  const auto outcome = flows::disable_two_factor(world.context, caller);
  EXPECT_EQ(body_text(outcome), R"({"ok":true,"totpEnabled":false})");
  EXPECT_EQ(stored().totp_secret, std::nullopt);
  EXPECT_FALSE(stored().totp_enabled);
  EXPECT_EQ(world.audit_lines(),
            (std::vector<std::string>{"[USER:admin] [2FA_DISABLED] Two-factor authentication disabled"}));
  // With no secret stored there is nothing to check the code against, so the answer is 400 and not
  // the 401 of a wrong code.
  EXPECT_EQ(enable(std::string(kRfcCode)), "400 2FA not initialized. Run setup first.");
}

// The lower-case secret fails at decoding. The upper-case one decodes, but 16 characters of 5 bits
// give 10 bytes, too few to build a TOTP from. Login answers such secrets with its plain 401,
// while enabling names the cause.
TEST_F(TwoFactorTest, StoredSecretsThatCannotBeUsed) {
  world.context.users->set_totp_state("admin", "gezdgnbvgy3tqojq", false);
  EXPECT_EQ(enable(std::string(kRfcCode)), "500 Invalid secret format");
  world.context.users->set_totp_state("admin", "GEZDGNBVGY3TQOJQ", false);  // 10 bytes
  EXPECT_EQ(enable(std::string(kRfcCode)), "500 Failed to build TOTP");
}

TEST_F(TwoFactorTest, VanishedAccount) {
  // Only the name in the caller changes, as if the account had gone while its user was still
  // signed in. Enabling answers 404, the other two 500.
  caller.username = "gone";
  EXPECT_EQ(enable(std::string(kRfcCode)), "404 User not found");
  EXPECT_EQ(verdict(flows::set_up_two_factor(world.context, caller)), "500 User not found");
  EXPECT_EQ(verdict(flows::disable_two_factor(world.context, caller)), "500 User not found");
}

class ColonNameTest : public TwoFactorTest {
 protected:
  ColonNameTest() : TwoFactorTest("ops:eu") {}
};

// In the URI's label a colon separates issuer and account, so setup refuses the name. It does so
// before storing a new secret: the one put in here is still there and can be confirmed.
TEST_F(ColonNameTest, SetupRefusesTheLabelButEnableChecksTheCode) {
  world.context.users->set_totp_state("ops:eu", std::string(kRfcSecret), false);
  EXPECT_EQ(verdict(flows::set_up_two_factor(world.context, caller)),
            R"(500 Account Name can't contain a colon. "ops:eu" contains a colon)");
  EXPECT_EQ(stored().totp_secret, kRfcSecret);
  EXPECT_EQ(enable(std::string(kRfcCode)), "200");
}

class SpacedNameTest : public TwoFactorTest {
 protected:
  SpacedNameTest() : TwoFactorTest("my admin") {}
};

TEST_F(SpacedNameTest, LabelIsPercentEncoded) {
  const auto outcome = flows::set_up_two_factor(world.context, caller);
  const std::string url = outcome->body["qrUrl"];
  // The spaces on both sides become %20, while the colon between issuer and account stays as it
  // is.
  EXPECT_TRUE(url.starts_with("otpauth://totp/Dravik%20Server:my%20admin?secret=")) << url;
}

}  // namespace
}  // namespace dravik::tests

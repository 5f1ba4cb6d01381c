#pragma once

// The stores of the account endpoints over a temporary data folder, built in
// code: one hand-moved clock for tokens, sessions, limiter, TOTP and audit
// times, a hasher that counts its checks, and audit.log read back as lines.
// The clock stands still unless moved, so a limiter refusal in the first
// second of a window reports the whole window: "Retry in 900s."

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_token.hpp"
#include "server/auth/token_check.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/auth/fake_hasher.hpp"

namespace dravik::tests {

namespace auth = server::auth;
using server::web::controllers::auth::AuthOutcome;
using server::web::controllers::auth::AuthRoutesContext;

inline constexpr std::string_view kAdminPassword = "correct horse battery";
// RFC 6238's SHA-1 key "12345678901234567890" in base32; its appendix gives
// the codes (last six digits): 1111111109 -> 081804, 1111111111 -> 050471,
// 1234567890 -> 005924.
inline constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 2009-02-13T23:31:30Z, TOTP step 41152263.
inline constexpr std::int64_t kRfcTime = 1234567890;
inline constexpr std::string_view kRfcCode = "005924";
// The address every flow test speaks from.
inline constexpr std::string_view kClient = "127.0.0.1";

inline auth::UserProfile make_profile(std::string name, std::string_view password,
                                      std::optional<std::string> totp_secret = std::nullopt,
                                      bool totp_enabled = false) {
  auth::UserProfile profile;
  profile.username = std::move(name);
  profile.password_hash = FakeHasher::hash_of(password);
  profile.totp_secret = std::move(totp_secret);
  profile.totp_enabled = totp_enabled;
  return profile;
}

class AuthWorld {
 public:
  // "admin" with kAdminPassword, then `extra`.
  explicit AuthWorld(std::vector<auth::UserProfile> extra = {},
                     auth::CredentialWorkerLimits workers = {.threads = 2, .queue = 16,
                                                             .max_wait = std::chrono::milliseconds(2000)}) {
    EXPECT_TRUE(auth::JwtUtil::initialize(dir.path()).has_value());
    auth::UserProfiles profiles;
    profiles.emplace("admin", make_profile("admin", kAdminPassword));
    for (auto& profile : extra) profiles.insert_or_assign(profile.username, std::move(profile));
    context.users = std::make_shared<auth::UserStore>(dir.path(), hasher, std::move(profiles));
    context.sessions = std::make_shared<auth::SessionStore>(clock);
    context.login_limiter = std::make_shared<auth::RateLimiter>(auth::kLoginLimit, clock);
    context.audit = std::make_shared<server::audit::AuditLog>(dir / "audit.log", [clock = clock] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock->unix_seconds()));
    });
    context.workers = std::make_shared<auth::CredentialWorkers>(workers);
    context.file_workers = std::make_shared<core::concurrency::WorkerPool>(2, 16);
    context.clock = clock;
  }

  // A session of `username` as a login would hand it out.
  std::string token_for(std::string_view username) { return auth::issue_session_token(*context.sessions, username); }

  auth::CurrentUser caller_of(std::string_view token) {
    auto user = auth::check_session_token(token, *context.sessions, *context.users);
    EXPECT_TRUE(user.has_value()) << "token refused";
    return user.value_or(auth::CurrentUser{});
  }

  // What the guard says of `token`: "" when it passes, else its sentence.
  std::string guard_verdict(std::string_view token) {
    auto user = auth::check_session_token(token, *context.sessions, *context.users);
    return user ? std::string() : std::string(auth::refusal_message(user.error()));
  }

  // audit.log's lines without their time stamps: "[USER:admin] [LOGOUT] Session terminated".
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir / "audit.log")) return lines;
    std::istringstream in(read_file(dir / "audit.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  TempDir dir;
  std::shared_ptr<auth::ManualClock> clock = std::make_shared<auth::ManualClock>();
  std::shared_ptr<FakeHasher> hasher = std::make_shared<FakeHasher>();
  AuthRoutesContext context;
};

// The compact JSON a reply's body is written as.
inline std::string body_text(const AuthOutcome& outcome) { return outcome ? outcome->body.dump() : "<error>"; }

// "401 Invalid username or password" for a refusal, "200" for success.
inline std::string verdict(const AuthOutcome& outcome) {
  if (outcome) return "200";
  return std::to_string(outcome.error().status()) + " " + outcome.error().message();
}

}  // namespace dravik::tests

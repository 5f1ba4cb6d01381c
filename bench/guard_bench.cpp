// The token check every protected request pays: HS256 decode, revocation
// lookup, account lookup.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>

#include "server/auth/session_store.hpp"
#include "server/auth/session_token.hpp"
#include "server/auth/token_check.hpp"
#include "server/auth/user_store.hpp"

namespace {

using namespace dravik::server::auth;

// Signs one session token against a store of accounts and a store of sessions, then times checking
// it. BM_TokenCheck runs the full check from one to four threads over a shared fixture, while
// BM_DecodeOnly stops after decoding, so the gap between them shows what the lookups cost. Clock,
// session times and token share one fixed instant, so the token cannot expire during a long run.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr int kSessions = 10'000;
constexpr int kAccounts = 20;

// The check never hashes; the store only needs something to hold.
class NoHasher final : public PasswordHasher {
 public:
  std::expected<std::string, std::string> hash(std::string_view password) const override {
    return std::string(password);
  }
  bool verify(std::string_view, std::string_view) const override { return false; }
  const std::string& dummy_hash() const override { return dummy_; }

 private:
  std::string dummy_ = "none";
};

struct Fixture {
  Fixture() {
    UserProfiles profiles;
    for (int i = 0; i < kAccounts; ++i) {
      UserProfile profile;
      profile.username = fmt::format("user{:02}", i);
      profile.password_hash = "hash";
      profiles.emplace(profile.username, std::move(profile));
    }
    users = std::make_shared<UserStore>(std::filesystem::temp_directory_path(), std::make_shared<NoHasher>(),
                                        std::move(profiles));
    sessions = std::make_shared<SessionStore>(std::make_shared<ManualClock>(kNow));
    for (int i = 0; i < kSessions; ++i) {
      // Padding to twelve digits makes i = 7 end in 000000000007, the id the token below carries,
      // and 7 % 20 gives that session to user07.
      const std::string jti = fmt::format("00000000-0000-4000-8000-{:012}", i);
      sessions->register_session(jti, fmt::format("user{:02}", i % kAccounts), kNow, kNow + kSessionLifetimeSeconds);
      if (i % 10 == 0) sessions->revoke_session(jti, "user00", kNow + kSessionLifetimeSeconds);
    }
    sessions->revoke_user_sessions("user19");
    // Session 7 is no multiple of ten and its account is not user19, so neither revocation above
    // touches it.
    token = encode_session_token({"user07", "00000000-0000-4000-8000-000000000007", kNow,
                                  kNow + kSessionLifetimeSeconds},
                                 secret);
  }

  // Filled by its initialiser before the constructor body runs, because the body signs the token
  // with it.
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 0x5a);
  std::shared_ptr<UserStore> users;
  std::shared_ptr<SessionStore> sessions;
  std::string token;
};

void BM_TokenCheck(benchmark::State& state) {
  // Built once by the first thread to arrive; the others wait for it and then share the same
  // stores.
  static Fixture fixture;
  for (auto _ : state) {
    auto user = check_session_token(fixture.token, *fixture.sessions, *fixture.users, fixture.secret, kNow);
    if (!user) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(BM_TokenCheck)->ThreadRange(1, 4);

void BM_DecodeOnly(benchmark::State& state) {
  static Fixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(decode_session_token(fixture.token, fixture.secret, kNow));
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

/*
 * Checks which sessions count as revoked, for how long, and what of that reaches the disk. Stores
 * built from the clock alone are given no folder; those from the fixture's open() keep
 * revoked-sessions.json in the temporary folder, so opening it again plays a restart. Time comes
 * from a clock the tests move by hand, which makes each expiry and cutoff exact to the second. The
 * last test holds a file write open to show that checks go on meanwhile.
 */
#include "server/auth/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "server/auth/session_token.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/auth/held_writer.hpp"

namespace dravik::server::auth {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'700'000'000;

class SessionStoreTest : public ::testing::Test {
 protected:
  // Each call reads the file that an earlier store left in the same folder. On failure it records
  // the error and gives null.
  std::shared_ptr<SessionStore> open() {
    auto store = SessionStore::open(temp_.path(), clock_);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }
  // Registers a token the way issuing does and gives its claims.
  Claims issue(SessionStore& store, std::string user, std::string jti) {
    // One reading serves both iat and exp, so the two are exactly kSessionLifetimeSeconds apart.
    const std::int64_t now = clock_->unix_seconds();
    Claims claims{std::move(user), std::move(jti), now, now + kSessionLifetimeSeconds};
    store.register_session(claims.jti, claims.sub, claims.iat, claims.exp);
    return claims;
  }

  tests::TempDir temp_;
  // The test and its stores share this clock, so advance() also moves time for a store that is
  // already open.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
};

TEST_F(SessionStoreTest, RevocationHoldsWhileTheTokenCanStillBeRead) {
  SessionStore store(clock_);
  // An entry counts until 60 seconds after its expiry, the same leeway decoding gives a token:
  // kNow - 60 is still revoked, kNow - 61 no longer is.
  store.revoke_session("past-leeway", "a", kNow - 61);
  store.revoke_session("in-leeway", "a", kNow - 60);
  store.revoke_session("ahead", "a", kNow + 1);
  store.register_session("live", "a", kNow, kNow + 100);
  // A blank id counts as revoked although nothing was recorded for it. Ids are not trimmed, so "
  // ahead " is simply an unknown id and not revoked.
  const std::pair<std::string, bool> cases[] = {
      {"past-leeway", false}, {"in-leeway", true}, {"ahead", true}, {"live", false},
      {"never-seen", false},  {"", true},          {" \t ", true},  {" ahead ", false},
  };
  for (const auto& [jti, revoked] : cases) EXPECT_EQ(store.is_session_revoked(jti), revoked) << "'" << jti << "'";
}

TEST_F(SessionStoreTest, LogoutOfAnUnknownSessionRecordsItRevoked) {
  SessionStore store(clock_);
  store.revoke_session("gone", "admin", kNow + 500);
  EXPECT_EQ(store.find_session("gone"), (SessionRecord{"admin", kNow + 500, true}));
  // The first revocation wins: neither the name nor the later expiry replaces what is recorded.
  store.revoke_session("gone", "other", kNow + 900);
  EXPECT_EQ(store.find_session("gone"), (SessionRecord{"admin", kNow + 500, true}));
  // An empty id is not stored, so the count stays at one.
  store.revoke_session("", "admin", kNow + 500);
  EXPECT_EQ(store.session_count(), 1u);
}

TEST_F(SessionStoreTest, RevokingAUserEndsOnlyThatExactNamesEarlierTokens) {
  SessionStore store(clock_);
  const Claims old_admin = issue(store, "admin", "a1");
  const Claims other_case = issue(store, "Admin", "b1");
  clock_->advance(std::chrono::seconds(5));
  // The cut falls at kNow + 5. The replacement gets that same second as its iat, so time alone
  // cannot tell it from an older token; the store has to remember ids registered after the cut.
  store.revoke_user_sessions("admin");
  // The replacement token, issued in the same second right after the cut.
  const Claims replacement = issue(store, "admin", "a2");

  EXPECT_TRUE(store.is_token_revoked(old_admin));
  // The cut also marks the sessions already registered, not just the tokens checked later.
  EXPECT_TRUE(store.find_session("a1")->revoked);
  EXPECT_FALSE(store.is_token_revoked(other_case));
  EXPECT_FALSE(store.is_token_revoked(replacement));
  // A token of that user the store never saw, issued before the cut.
  EXPECT_TRUE(store.is_token_revoked(Claims{"admin", "unknown", kNow + 1, kNow + 1 + kSessionLifetimeSeconds}));
  // At kNow + 6 the iat lies past the cutoff.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(store.is_token_revoked(issue(store, "admin", "a3")));
}

TEST_F(SessionStoreTest, RevocationsAndCutoffsSurviveARestart) {
  Claims logged_out, before_change, replacement;
  {
    // This store goes away at the end of the block, so the checks after the restart rest on the
    // file alone.
    auto store = open();
    logged_out = issue(*store, "zoë", "z1");
    store->revoke_session(logged_out.jti, logged_out.sub, logged_out.exp);
    before_change = issue(*store, "admin", "a1");
    store->revoke_user_sessions("admin");
    replacement = issue(*store, "admin", "a2");
  }
  const fs::path file = temp_ / "revoked-sessions.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The entries come out by id, a1 before z1, although z1 was revoked first. The live a2 appears
  // only under "kept", which carries the same-second exception across the restart. The expiry is
  // 1700000000 + 43200.
  EXPECT_EQ(tests::read_file(file),
            R"({"sessions":[{"jti":"a1","username":"admin","expiresAt":1700043200},)"
            R"({"jti":"z1","username":"zoë","expiresAt":1700043200}],)"
            R"("cutoffs":[{"username":"admin","before":1700000000,"kept":["a2"]}]})");

  // An hour is well inside the token lifetime, so no entry may have lapsed yet.
  clock_->advance(std::chrono::hours(1));
  auto restarted = open();
  EXPECT_TRUE(restarted->is_token_revoked(logged_out));
  EXPECT_TRUE(restarted->is_token_revoked(before_change));
  EXPECT_FALSE(restarted->is_token_revoked(replacement));
  EXPECT_EQ(restarted->find_session("z1"), (SessionRecord{"zoë", logged_out.exp, true}));
}

TEST_F(SessionStoreTest, PurgeDropsWhatNoTokenCanUseAnyMore) {
  auto store = open();
  const Claims expiring = issue(*store, "admin", "a1");
  store->revoke_session("a1", "admin", expiring.exp);
  store->revoke_user_sessions("admin");
  store->register_session("later", "admin", kNow + 100, kNow + 100 + kSessionLifetimeSeconds);

  // The cutoff was made in the second a1 was issued, so it is needed just as long as a1: through
  // exp + 60, and gone at exp + 61. The session "later" expires 100 seconds after a1 and stays.
  store->purge_sessions(expiring.exp + 60);
  EXPECT_TRUE(store->find_session("a1"));
  EXPECT_TRUE(store->find_cutoff("admin"));
  store->purge_sessions(expiring.exp + 61);
  EXPECT_FALSE(store->find_session("a1"));
  EXPECT_TRUE(store->find_session("later"));
  EXPECT_FALSE(store->find_cutoff("admin"));
  // Purging rewrites the file too. "later" is still in memory but is not revoked, so it is not
  // written.
  EXPECT_EQ(tests::read_file(temp_ / "revoked-sessions.json"), R"({"sessions":[],"cutoffs":[]})");

  // Entries that ran out while the server was down are not loaded again.
  store->revoke_session("z", "zoë", kNow + 10);
  // The entry expired at kNow + 10, so 71 seconds on it is 61 past expiry, one more than the
  // leeway.
  clock_->advance(std::chrono::seconds(71));
  EXPECT_FALSE(open()->find_session("z"));
}

TEST_F(SessionStoreTest, ACorruptRevocationFileStopsStartUp) {
  for (const std::string content : {"", "{", R"({"sessions":[{"jti":"a"}]})", "[]"}) {
    temp_.write("revoked-sessions.json", content);
    auto store = SessionStore::open(temp_.path(), clock_);
    ASSERT_FALSE(store) << content;
    EXPECT_NE(store.error().find("revoked-sessions.json"), std::string::npos) << store.error();
  }
  // An object without either list is valid and empty, unlike a file with no text at all.
  temp_.write("revoked-sessions.json", "{}");
  EXPECT_TRUE(SessionStore::open(temp_.path(), clock_));
}

TEST_F(SessionStoreTest, TheTokenCheckDoesNotWaitForASaveInProgress) {
  // Declared before the store and the futures, so it outlives the write that runs through it.
  tests::HeldWriter held;
  auto opened = SessionStore::open(temp_.path(), clock_, held.writer());
  ASSERT_TRUE(opened);
  auto store = *opened;
  const Claims first = issue(*store, "admin", "a1");
  const Claims second = issue(*store, "admin", "a2");
  auto saving = std::async(std::launch::async, [&] { store->revoke_session(first.jti, first.sub, first.exp); });
  ASSERT_TRUE(held.wait_until_entered());

  // The revocation holds in memory at once, while its file is still being written.
  auto checked = std::async(std::launch::async, [&] {
    return store->is_token_revoked(first) && !store->is_token_revoked(second);
  });
  // The answer is only noted here. Leaving the test before release() would hang, because the
  // futures of std::async wait for their tasks when destroyed.
  const bool answered = tests::answers_without_waiting(checked);
  // A later change waits for its turn to write, and its newer state is what stays.
  auto later = std::async(std::launch::async, [&] { store->revoke_session(second.jti, second.sub, second.exp); });
  held.release();
  EXPECT_TRUE(answered) << "the token check waited for the write";
  EXPECT_TRUE(checked.get());
  saving.get();
  later.get();
  EXPECT_EQ(tests::read_file(temp_ / "revoked-sessions.json"),
            R"({"sessions":[{"jti":"a1","username":"admin","expiresAt":1700043200},)"
            R"({"jti":"a2","username":"admin","expiresAt":1700043200}],"cutoffs":[]})");
}

}  // namespace
}  // namespace dravik::server::auth

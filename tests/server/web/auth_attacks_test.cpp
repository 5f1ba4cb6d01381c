// Attacks on sign-in and sessions against the application start-up builds,
// real bcrypt included, served on loopback: password guessing, replayed
// two-factor codes, revoked and forged tokens, cross-site cookie requests,
// console sockets from other pages, and a relay header from a program that
// is not the relay. Restarts rebuild the app over the same data folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_store.hpp"
#include "server/auth/session_token.hpp"
#include "server/auth/totp.hpp"
#include "tests/server/web/app_server_fixture.hpp"
#include "tests/server/web/controllers/console/console_socket_client.hpp"
#include "tests/server/web/hostile_tokens.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A prefix only: the number of seconds follows and depends on timing, so tests match the start of
// the body.
constexpr std::string_view kTooMany = "Too many login attempts. Retry in ";
constexpr std::string_view kWrongPassword = "Invalid username or password";
constexpr std::string_view kWrongCode = "Invalid TOTP two-factor code";
constexpr std::string_view kCrossSite = "Cross-site request refused";
constexpr std::string_view kConsoleRefused = "[wrapper] Authentication failed or timed out — connection closed.";

// The head stops before the blank line and the body starts after it. A status of 0 means that no
// complete reply was read.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class AuthAttackTest : public AppServerFixture {
 protected:
  // The console wait has to be set before start_app, which hands the hooks to the router. A short
  // wait keeps the sockets that never authenticate from slowing the test.
  void SetUp() override {
    hooks_.console.auth_wait = 300ms;
    start_app();
    // A failed ASSERT inside start_app returns from that function only, so without this check
    // SetUp would go on with no server.
    ASSERT_FALSE(HasFatalFailure());
    // Start-up writes this file into the fresh data directory, so it exists only after start_app.
    // Its last character is not part of the password and is dropped.
    password_ = read_file(dir_ / "data/initial-admin-password");
    password_.pop_back();
  }

  // Carries the real port, because the origin checks compare a page's origin with the address the
  // request was sent to.
  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }

  // One request on a fresh connection from the loopback address `source`,
  // read until the server closes; `sent` counts down once it is on the wire.
  Answer send(std::string_view method, std::string_view path, const std::vector<std::string>& headers = {},
              std::string_view body = {}, std::string_view source = {},
              std::shared_ptr<server::net::RelayPortRegistry> relay = nullptr, std::latch* sent = nullptr) {
    // Line endings are added here, so callers pass bare "Name: value" strings.
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, path, host());
    for (const auto& header : headers) request += header + "\r\n";
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    RawClient client(server_->port(), 60s, std::move(relay), source);
    client.send(request);
    // Counted once the request is written and before the reply is read, so a waiting thread
    // resumes while the checks may still be running.
    if (sent != nullptr) sent->count_down();
    const std::string raw = client.read_all();
    Answer answer;
    const auto end = raw.find("\r\n\r\n");
    // The status code occupies characters 9 to 11, as in "HTTP/1.1 401", so at least 12 characters
    // are needed before it can be cut out.
    if (raw.size() < 12 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    return answer;
  }

  Answer login(std::string_view name, std::string_view password, std::string_view source = {},
               std::optional<std::string> code = std::nullopt, const std::vector<std::string>& headers = {}) {
    json body{{"username", name}, {"password", password}};
    // Without a code the field is left out altogether rather than sent empty.
    if (code) body["totp_code"] = *code;
    return send("POST", "/api/auth/login", headers, body.dump(), source);
  }

  // Issues the token straight from the session store. No login request is made, so it uses up none
  // of an address's allowance and adds nothing to the failed login count.
  std::string signed_in() { return server::auth::issue_session_token(*state_.sessions, "admin"); }

  static std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }
  static std::string cookie(const std::string& token) { return "Cookie: dravik_session=" + token; }

  // What the guard says to `token` on a protected read.
  std::string verdict(const std::string& token) {
    const Answer me = send("GET", "/api/auth/me", {bearer(token)});
    return me.status == 200 ? "passes" : fmt::format("{} {}", me.status, me.body);
  }

  std::size_t audit_count(std::string_view action) const {
    // No log file yet means that nothing has been recorded.
    if (!std::filesystem::exists(dir_ / "data/audit.log")) return 0;
    const std::string text = read_file(dir_ / "data/audit.log");
    std::size_t count = 0;
    // Matches the action as a bracketed field that follows another one, as in "] [LOGIN_FAILED] ".
    // The word on its own inside a message is not counted.
    const std::string needle = fmt::format("] [{}] ", action);
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

  // The admin's first password. It stays good across restarts, which keep the data directory, but
  // a test that changes the password does not update it.
  std::string password_;
};

TEST_F(AuthAttackTest, GuessingIsHeldPerAddressWhileTheAdminStillSignsIn) {
  // The burst below needs its checks still running when the rest of it
  // arrives: the panel's own bcrypt cost.
  hasher_ = nullptr;
  // start_app reads hasher_, so the app has to be rebuilt for the new cost to apply. The accounts
  // on disk carry over and password_ still works.
  restart_app();
  ASSERT_FALSE(HasFatalFailure());
  // Ten guesses from one address, the name spelled every way that shares
  // its allowance; then even the right password waits out the window.
  const char* names[] = {"admin", "Admin", " ADMIN ", "admin\t", "aDmIn"};
  // Five spellings over ten rounds use each one twice. Were they counted apart, none would reach
  // the limit and the attempt after the loop would succeed.
  for (int i = 0; i < 10; ++i) {
    const Answer guess = login(names[i % 5], fmt::format("guess-{}", i), "127.0.0.2");
    EXPECT_EQ(guess.status, 401) << guess.body;
    EXPECT_EQ(guess.body, kWrongPassword);
  }
  const Answer held = login("admin", password_, "127.0.0.2");
  EXPECT_EQ(held.status, 429);
  EXPECT_TRUE(held.body.starts_with(kTooMany)) << held.body;
  EXPECT_NE(held.body, fmt::format("{}1s.", kTooMany)) << "the window, not the in-flight budget";
  // Eleven attempts have been made but ten lines are expected: the one that was turned away was
  // not checked and is not logged as a failed login.
  EXPECT_EQ(audit_count("LOGIN_FAILED"), 10u);
  EXPECT_EQ(login("admin", password_, "127.0.0.3").status, 200) << "another address keeps its own allowance";

  // A burst from one address: two checks at a time, the rest turned away at
  // once; the admin, elsewhere, signs in during it.
  constexpr int kBurst = 20;
  // Declared before the futures, so it outlives them: their destructors wait for the threads that
  // still hold a reference to it.
  std::latch sent(kBurst);
  std::vector<std::future<Answer>> burst;
  for (int i = 0; i < kBurst; ++i) {
    // The async policy is required. A deferred task would not run until get(), so the latch would
    // never reach zero and the wait below would hang.
    burst.push_back(std::async(std::launch::async, [this, i, &sent] {
      // Each request uses another name, so what turns most of them away is the shared address and
      // not repeated guesses at one account.
      return send("POST", "/api/auth/login", {},
                  json{{"username", fmt::format("nobody-{}", i)}, {"password", "x"}}.dump(), "127.0.0.4", nullptr,
                  &sent);
    }));
  }
  // From here all twenty requests are on the wire, so the admin's sign-in competes with the burst.
  sent.wait();
  EXPECT_EQ(login("admin", password_, "127.0.0.5").status, 200);
  int checked = 0;
  int refused = 0;
  for (auto& reply : burst) {
    const Answer got = reply.get();
    // A 401 means the password was really checked; the other replies must be the refusal.
    if (got.status == 401) {
      ++checked;
    } else {
      EXPECT_EQ(got.status, 429) << got.body;
      EXPECT_TRUE(got.body.starts_with(kTooMany)) << got.body;
      ++refused;
    }
  }
  // Bounds instead of exact counts, because a check that finishes early frees its place for a
  // later request. Of the 20, at least 2 must be checked and at least 10 refused.
  EXPECT_GE(checked, 2);
  EXPECT_GE(refused, kBurst / 2);
  // Requests that were turned away leave no line, so with 3 checked the log holds 13.
  EXPECT_EQ(audit_count("LOGIN_FAILED"), 10u + static_cast<std::size_t>(checked));
}

TEST_F(AuthAttackTest, NamesSentBeforeSigningInCannotForgeAuditLines) {
  // Has the full shape of a log record, so audit_count would find its action if the brackets
  // reached the file unchanged.
  const std::string forged_line = "[2026-01-01T00:00:00+00:00] [USER:admin] [PASSWORD_CHANGED] done";
  // The last name contains a zero byte, so its length of 7 is given explicitly; otherwise the
  // string would end after the "x". The U+2028 that follows is a line separator that is not a
  // newline character.
  const std::string names[] = {
      "x\n" + forged_line,
      "x\r\n" + forged_line,
      "admin] [LOGIN_SUCCESS] Authenticated successfully",
      std::string("x\0\x1b[2J\x7f", 7) + "\u2028" + forged_line,
  };
  for (const auto& name : names) EXPECT_EQ(login(name, "guess").status, 401);
  const std::string text = read_file(dir_ / "data/audit.log");
  // One line for each of the four attempts: no name added a line break, and nothing else was
  // logged before them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_EQ(audit_count("LOGIN_FAILED"), 4u);
  // Removing line breaks alone would not bring this to zero. The third name has none and still
  // spells out a bracketed LOGIN_SUCCESS field.
  EXPECT_EQ(audit_count("LOGIN_SUCCESS") + audit_count("PASSWORD_CHANGED"), 0u) << text;
}

TEST_F(AuthAttackTest, RelayHeaderCountsOnlyFromTheRelay) {
  // Another local program names a new address with every guess: the
  // guesses are still one client's.
  for (int i = 0; i < 10; ++i) {
    const Answer guess = login("admin", "guess", "127.0.0.6", std::nullopt,
                               {fmt::format("X-Dravik-Real-IP: 203.0.113.{}", i + 1)});
    EXPECT_EQ(guess.status, 401) << guess.body;
  }
  const Answer held = login("admin", password_, "127.0.0.6", std::nullopt, {"X-Dravik-Real-IP: 198.51.100.77"});
  EXPECT_EQ(held.status, 429);
  EXPECT_TRUE(held.body.starts_with(kTooMany)) << held.body;
  // The relay's own connection is believed: the client it names has its
  // own allowance.
  const std::string body = json{{"username", "admin"}, {"password", password_}}.dump();
  // Passing the registry is what marks this connection as the relay's. The address in its header
  // is the one held above, so the right password still gets 429.
  const Answer relayed = send("POST", "/api/auth/login", {"X-Dravik-Real-IP: 127.0.0.6"}, body, {}, relay_ports_);
  EXPECT_EQ(relayed.status, 429) << "the relay naming the held address meets its window";
  // The address named here also stood in the header that was ignored above, and it still has its
  // full allowance.
  EXPECT_EQ(send("POST", "/api/auth/login", {"X-Dravik-Real-IP: 198.51.100.77"}, body, {}, relay_ports_).status, 200);

  // A local program speaking from the port of an open relay connection, on
  // another loopback address, is not the relay either.
  {
    // Kept open for the whole block, so its port stays registered as the relay's while the other
    // connections use the same number.
    RawClient open_relay(server_->port(), 60s, relay_ports_);
    const std::uint16_t relay_port = open_relay.local_port();
    std::vector<int> statuses;
    for (int i = 0; i < 11; ++i) {
      // Same port number, different loopback address: a match on the port alone would take this
      // client for the relay. It is closed at the end of each pass, which frees the port for the
      // next one.
      RawClient impostor(server_->port(), 60s, nullptr, "127.0.0.7", relay_port);
      // Ten wrong guesses and then the right password at i = 10, which has to be refused like the
      // rest of that address's attempts.
      const std::string guess = json{{"username", "admin"}, {"password", i < 10 ? "guess" : password_}}.dump();
      impostor.send(fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                "X-Dravik-Real-IP: 203.0.113.{}\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                host(), 100 + i, guess.size(), guess));
      const std::string reply = impostor.read_all();
      statuses.push_back(reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0);
    }
    // Comparing the whole sequence shows where it went wrong: ten checked guesses, then one 429.
    std::vector<int> held(10, 401);
    held.push_back(429);
    EXPECT_EQ(statuses, held) << "each guess named a new client and was believed";
  }

  // The relay names the client in the first request of a connection only;
  // what a game client sends after it cannot name someone else.
  RawClient relay(server_->port(), 60s, relay_ports_);
  // Leaves out "Connection: close", so that a second request can follow on the same connection.
  const auto login_naming = [&](std::string_view client) {
    return fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: {}\r\nX-Dravik-Real-IP: {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       host(), client, body.size(), body);
  };
  ASSERT_TRUE(relay.send(login_naming("127.0.0.6")));
  // Reads a single response, since waiting for the server to close would block on a connection
  // that stays open.
  EXPECT_TRUE(relay.read_response().starts_with("HTTP/1.1 429"));
  ASSERT_TRUE(relay.send(login_naming("198.51.100.78")));
  // The right password for an unused address would give 200, as it did for 198.51.100.77. The 429
  // shows that the connection still counts as 127.0.0.6.
  const std::string smuggled = relay.read_response();
  EXPECT_TRUE(smuggled.starts_with("HTTP/1.1 429")) << smuggled;
}

TEST_F(AuthAttackTest, ATwoFactorCodeSignsInOnceEvenAcrossARestart) {
  const std::string token = signed_in();
  const Answer setup = send("POST", "/api/auth/2fa/setup", {bearer(token)});
  ASSERT_EQ(setup.status, 200) << setup.body;
  const auto key = server::auth::base32_decode(json::parse(setup.body).at("secret").get<std::string>());
  ASSERT_TRUE(key);
  // Computes the code for any step, so the test can use the next one without waiting for the
  // clock.
  const auto code = [&](std::int64_t step) { return server::auth::hotp_code(*key, static_cast<std::uint64_t>(step)); };
  const std::int64_t step = unix_now() / server::auth::kTotpStepSeconds;

  // Confirming the setup uses up the code of this step, which is why the sign-in below takes the
  // one after it.
  ASSERT_EQ(send("POST", "/api/auth/2fa/enable", {bearer(token)}, json{{"code", code(step)}}.dump()).status, 200);
  // The code that confirmed the setup cannot sign in, within its step.
  EXPECT_EQ(login("admin", password_, {}, code(step)).body, kWrongCode);
  // A missing code gets the same answer as a wrong one, given here with the right password.
  EXPECT_EQ(login("admin", password_, {}, std::nullopt).body, kWrongCode);
  // Works because the server also accepts the code one step ahead of its clock.
  const Answer first = login("admin", password_, {}, code(step + 1));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(login("admin", password_, {}, code(step + 1)).body, kWrongCode) << "replayed within its step";

  restart_app();
  ASSERT_FALSE(HasFatalFailure());
  // The used step has to come from disk now, because every service was rebuilt.
  EXPECT_EQ(login("admin", password_, {}, code(step + 1)).body, kWrongCode) << "replayed after a restart";
  EXPECT_EQ(login("admin", password_, {}, code(step)).body, kWrongCode) << "an older code after a restart";
  // The five refusals are the confirming code, the missing code, the replay, and the two tries
  // after the restart. They also stay below the ten that would hold the address.
  EXPECT_EQ(audit_count("LOGIN_FAILED"), 5u);
  EXPECT_EQ(verdict(json::parse(first.body).at("token").get<std::string>()), "passes");
}

TEST_F(AuthAttackTest, LogoutsAndPasswordChangesHoldAcrossARestart) {
  // Three sessions opened before the password change: one logs out, one makes the change and one
  // does nothing. All of them must end.
  const std::string logged_out = signed_in();
  const std::string changer = signed_in();
  const std::string bystander = signed_in();
  ASSERT_EQ(send("POST", "/api/auth/logout", {bearer(logged_out)}).status, 200);
  const Answer changed = send("POST", "/api/auth/change-password", {bearer(changer)},
                              json{{"username", "admin"}, {"currentPassword", password_},
                                   {"newPassword", "a much longer password"}}
                                  .dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string fresh = json::parse(changed.body).at("token");
  // Issued right after the change, possibly within the same second, so ending the older sessions
  // must not catch it.
  const std::string later = signed_in();

  // The same verdicts are checked twice, with the restart at the end of the first round, so the
  // second round relies on what was kept on disk.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "before the restart" : "after the restart");
    EXPECT_EQ(verdict(logged_out), fmt::format("401 {}", kRevokedSession));
    EXPECT_EQ(verdict(changer), fmt::format("401 {}", kRevokedSession));
    EXPECT_EQ(verdict(bystander), fmt::format("401 {}", kRevokedSession));
    EXPECT_EQ(verdict(fresh), "passes");
    EXPECT_EQ(verdict(later), "passes");
    if (run == 0) {
      restart_app();
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  // A logout after the restart ends that session too.
  ASSERT_EQ(send("POST", "/api/auth/logout", {bearer(later)}).status, 200);
  // A second restart shows that an ending recorded by the rebuilt app is stored as well, and that
  // fresh outlives both.
  restart_app();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(verdict(later), fmt::format("401 {}", kRevokedSession));
  EXPECT_EQ(verdict(fresh), "passes");
}

TEST_F(AuthAttackTest, TokensOfANameGivenUpStayDeadWhenTheNameIsTakenAgain) {
  const std::string before = signed_in();
  // Renaming asks for the current password but does not change it, so password_ serves both ways.
  const auto rename = [&](const std::string& token, std::string_view from, std::string_view to) {
    return send("POST", "/api/auth/profile", {bearer(token)},
                json{{"currentUsername", from}, {"currentPassword", password_}, {"newUsername", to}}.dump());
  };
  ASSERT_EQ(rename(before, "admin", "operator").status, 200);
  EXPECT_EQ(verdict(before), fmt::format("401 {}", kRevokedSession));
  restart_app();
  ASSERT_FALSE(HasFatalFailure());
  // The first token ended with the rename, so the way back needs a new session under the new name.
  const std::string as_operator = server::auth::issue_session_token(*state_.sessions, "operator");
  ASSERT_EQ(rename(as_operator, "operator", "admin").status, 200);
  // The name in this token has an account again and its signature is good, so only a remembered
  // revocation can refuse it.
  EXPECT_EQ(verdict(before), fmt::format("401 {}", kRevokedSession));
  EXPECT_EQ(verdict(signed_in()), "passes");
}

TEST_F(AuthAttackTest, ExpiredForgedAndTamperedTokensAreRefusedAsBearerAndCookie) {
  const auto secret = server::auth::JwtUtil::secret();
  ASSERT_FALSE(secret.empty());
  // The description in each pair only labels the trace; every token must get the same refusal,
  // whatever is wrong with it.
  for (const auto& [what, token] : hostile_tokens("admin", secret, unix_now())) {
    SCOPED_TRACE(what);
    EXPECT_EQ(verdict(token), fmt::format("401 {}", kInvalidSession));
    const Answer by_cookie = send("GET", "/api/auth/me", {cookie(token)});
    EXPECT_EQ(by_cookie.status, 401);
    EXPECT_EQ(by_cookie.body, kInvalidSession);
    // A forged bearer token is final: a good cookie beside it does not help.
    EXPECT_EQ(send("GET", "/api/auth/me", {bearer(token), cookie(signed_in())}).status, 401);
  }
  // Correctly signed for a name that has no account.
  EXPECT_EQ(verdict(hmac_signed(R"({"typ":"JWT","alg":"HS256"})", claims_json("root", unix_now(), unix_now() + 600),
                                secret)),
            "401 Account no longer exists.");
  // Within the sixty seconds of leeway a genuine token still reads.
  EXPECT_EQ(verdict(hmac_signed(R"({"typ":"JWT","alg":"HS256"})",
                                claims_json("admin", unix_now() - 43200, unix_now() - 30), secret)),
            "passes");
}

TEST_F(AuthAttackTest, CookieRequestsFromAnotherOriginChangeNothing) {
  const std::string token = signed_in();
  const std::string session = cookie(token);
  // The same host on another port is a different origin.
  const std::string other_port = fmt::format("Origin: http://127.0.0.1:{}", server_->port() + 1);
  // Includes a bare session cookie, with neither Origin nor Sec-Fetch-Site: a change needs proof
  // of its page, not merely no sign of another. The fourth entry starts with the panel's own host,
  // so a prefix comparison would let it through.
  const std::vector<std::vector<std::string>> forgeries = {
      {session, "Origin: http://evil.example"},
      {session, "Origin: null"},
      {session, other_port},
      {session, fmt::format("Origin: http://{}.evil.example", host())},
      {session, "Sec-Fetch-Site: cross-site"},
      {session, "Sec-Fetch-Site: same-site"},
      {session},
      // The cookie still carries the session when the bearer slot is unusable.
      {session, "Authorization: Bearer    ", "Origin: http://evil.example"},
      {session, "Authorization: bearer x", "Origin: http://evil.example"},
  };
  struct Target {
    const char* method;
    const char* path;
    std::string body;
  };
  // Each body is meant to be acceptable if it got past the origin check, so a 403 cannot be
  // mistaken for a complaint about the input.
  const Target targets[] = {
      {"PUT", "/api/settings", json{{"serverTitle", "pwned"}}.dump()},
      {"POST", "/api/config", json{{"curseforgeApiKey", "attacker-key"}}.dump()},
      {"POST", "/api/instances", json{{"name", "pwned"}, {"mcVersion", "1.20.1"}, {"loaderType", "vanilla"}}.dump()},
      {"POST", "/api/auth/2fa/setup", ""},
      {"POST", "/api/auth/2fa/disable", ""},
      {"POST", "/api/auth/change-password",
       json{{"username", "admin"}, {"currentPassword", password_}, {"newPassword", "attacker password"}}.dump()},
      {"POST", "/api/auth/profile",
       json{{"currentUsername", "admin"}, {"currentPassword", password_}, {"newUsername", "attacker"}}.dump()},
      {"POST", "/api/auth/logout", ""},
      {"DELETE", "/api/instances/x", ""},
  };
  // Compared byte for byte after the loop, which covers the name, the password and the two-factor
  // setting in one go.
  const std::string users_before = read_file(dir_ / "data/users.json");
  // Read with a bearer token, so the reference does not depend on the cookie rules under test.
  const std::string settings_before = send("GET", "/api/settings", {bearer(token)}).body;
  for (const auto& target : targets) {
    for (const auto& headers : forgeries) {
      SCOPED_TRACE(fmt::format("{} {} with {}", target.method, target.path, fmt::join(headers, " | ")));
      // Nine targets with nine header sets make 81 requests. The instance "x" does not exist, yet
      // the answer is 403 and not 404, so the origin is judged before the lookup.
      const Answer forged = send(target.method, target.path, headers, target.body);
      EXPECT_EQ(forged.status, 403);
      EXPECT_EQ(forged.body, kCrossSite);
    }
  }
  EXPECT_EQ(read_file(dir_ / "data/users.json"), users_before);
  const Answer cross_read = send("GET", "/api/settings", {session, "Origin: http://evil.example"});
  EXPECT_EQ(cross_read.body, settings_before) << "a cross-site read passes and shows nothing changed";
  // ... and the page that sent it may not read the answer.
  const Answer preflight = send("OPTIONS", "/api/settings",
                                {session, "Origin: http://evil.example", "Access-Control-Request-Method: PUT"});
  // The prefix searched for covers the whole family of permission headers, origin, methods and
  // credentials among them.
  for (const Answer* answer : {&cross_read, &preflight}) {
    std::string head = answer->head;
    // Header names are case-insensitive, so the copy is lowered first. The unsigned char parameter
    // matters because tolower is undefined for negative values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(head.find("access-control-allow"), std::string::npos) << answer->head;
  }
  EXPECT_EQ(send("GET", "/api/instances", {bearer(token)}).body, R"({"instances":[]})");
  // The forged logouts did not end the session either.
  EXPECT_EQ(verdict(token), "passes");
  // Counted before the genuine logout below, which may add a line of its own.
  EXPECT_EQ(audit_count("LOGOUT") + audit_count("PASSWORD_CHANGED") + audit_count("PROFILE_UPDATED") +
                audit_count("2FA_DISABLED"),
            0u);
  // From the panel's own page the same cookie acts.
  EXPECT_EQ(send("POST", "/api/auth/logout", {session, "Origin: http://" + host()}).status, 200);
  // The logout sent with the panel's own origin did take effect, so the refusals above came from
  // the origin and not from a dead cookie.
  EXPECT_EQ(verdict(token), fmt::format("401 {}", kRevokedSession));
}

TEST_F(AuthAttackTest, ConsoleSocketNeedsItsOwnPagesAndAValidAuthFrame) {
  // A format string whose two gaps take the host and the origin. It is not a compile-time
  // constant, so it goes through fmt::runtime.
  const std::string upgrade =
      "GET /api/console HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: {}\r\n\r\n";
  // These are answered with a plain HTTP status, so no socket is opened and no token is asked for.
  for (const std::string origin : {"http://evil.example:8080", "https://evil.example:1", "http://203.0.113.5:3000"}) {
    const std::string refused = exchange(server_->port(), fmt::format(fmt::runtime(upgrade), host(), origin));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << origin << "\n" << refused;
    EXPECT_TRUE(refused.ends_with("Cross-Origin WebSocket request denied")) << refused;
  }

  const std::string revoked = signed_in();
  // signed_in returns just the token, so the fields that revoking needs are read back out of it.
  const auto claims = server::auth::decode_session_token(revoked);
  ASSERT_TRUE(claims);
  state_.sessions->revoke_session(claims->jti, claims->sub, claims->exp);
  // The empty entry sends no frame of its own. "Bearer" carries a valid token under the wrong
  // prefix, so the form of the frame counts as well as the token.
  std::vector<std::optional<std::string>> first_frames = {
      std::nullopt, "__CLEAR__", "say hello", "AUTH", "AUTH ", "AUTH " + revoked, "Bearer " + signed_in(),
  };
  for (const auto& [what, token] : hostile_tokens("admin", server::auth::JwtUtil::secret(), unix_now())) {
    first_frames.push_back("AUTH " + token);
  }
  for (const auto& frame : first_frames) {
    SCOPED_TRACE(frame.value_or("<silence>"));
    ConsoleClient client(server_->port(), "/api/console");
    if (frame) client.send(*frame);
    // A command sent after the bad frame must not be carried out; the client gets the refusal and
    // then the end of the connection.
    client.send("__CLEAR__");
    EXPECT_EQ(client.next(), std::optional<std::string>(kConsoleRefused));
    EXPECT_EQ(client.next(), std::nullopt);
  }
  // Checked before the genuine client connects, since its actions may be logged under these names.
  for (const char* action : {"WS_CONSOLE_CONNECT", "CONSOLE_COMMAND", "CONSOLE_CLEAR"}) {
    EXPECT_EQ(audit_count(action), 0u) << action;
  }
  ConsoleClient genuine(server_->port(), "/api/console", "http://" + host());
  genuine.send("AUTH " + signed_in());
  genuine.send("__CLEAR__");
  // The echoed clear has to be the first message received, which shows that the command ran and
  // that no refusal came before it.
  EXPECT_EQ(genuine.next(), "__CLEAR__");
}

}  // namespace
}  // namespace dravik::tests

// The launcher's join intent: tickets, the instance it names, its refusals.
#include <gtest/gtest.h>

#include <map>

#include "server/auth/rate_limiter.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

// One request and everything that must hold after it. An empty tickets list is still a check,
// because run() then requires that the request stored nothing.
struct IntentCase {
  std::string path;
  std::string body;  // sent as JSON unless content_type says otherwise
  int status;
  std::string text = {};  // empty: not compared
  // The cases write these keys in lower case even where the request sends capitals, so they also
  // pin the folding: "Steve" has to leave a ticket for "steve".
  std::vector<std::string> tickets = {};  // keys that hold a ticket afterwards
  std::string content_type = "application/json";
};

const std::string kOk = R"({"expiresInSeconds":300,"ok":true})";
const std::string kStoppedByHand =
    "Server 'By Hand' is stopped and not in idle/sleep mode \u2014 start it from the admin panel.";

class JoinIntentTest : public InstanceAppFixture {
 protected:
  // Carries no Authorization header, so the endpoint has to answer callers that are not signed in.
  // Of the step, only path, body and content type are used; comparing the outcome is left to the
  // caller.
  Reply post(const IntentCase& step) {
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                    step.path, step.content_type, step.body.size(), step.body);
    return parse(exchange(server_->port(), request));
  }

  // As the game port's relay sends it, on behalf of `client`.
  Reply post_from(const std::string& client, const nlohmann::json& body) {
    const std::string text = body.dump();
    // The client's address travels only in the X-Dravik-Real-IP header, while the connection
    // itself comes from the relay. Tests that count tickets per client depend on the server taking
    // the address from that header.
    RawClient relay(server_->port(), std::chrono::seconds(10), relay_ports_);
    relay.send(fmt::format("POST /api/join-intent HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Dravik-Real-IP: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           client, text.size(), text));
    return parse(relay.read_all());
  }

  static Reply parse(const std::string& raw) {
    Reply reply;
    // A status line such as "HTTP/1.1 409 Conflict" has its code at offset 9, three digits long.
    // Anything of 12 bytes or fewer leaves the status at its default.
    if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    // Without a blank line the whole raw text is kept, so a failed expectation still prints what
    // arrived.
    reply.text = end == std::string::npos ? raw : raw.substr(end + 4);
    return reply;
  }

  // Posts the steps in order over one shared store. Each step takes its own tickets out again, so
  // the next one starts from an empty store as long as the checks hold.
  void run(const std::vector<IntentCase>& steps) {
    for (const auto& step : steps) {
      auto reply = post(step);
      EXPECT_EQ(reply.status, step.status) << step.path << " " << step.body << ": " << reply.text;
      if (!step.text.empty()) {
        EXPECT_EQ(reply.text, step.text) << step.body;
      }
      // Consuming removes the ticket, so the size check that follows catches any ticket the step
      // did not list.
      for (const auto& key : step.tickets) EXPECT_TRUE(state_.join_tickets->consume(key)) << step.body << ": " << key;
      EXPECT_EQ(state_.join_tickets->size(), 0u) << step.body;
    }
  }
};

TEST_F(JoinIntentTest, IssuesTicketsAndNamesTheInstance) {
  start_signed_in();
  // A fatal assertion inside a helper only returns from that helper, so the test has to look for
  // it and stop here itself.
  ASSERT_FALSE(HasFatalFailure());
  const auto by_hand = create_instance("By Hand");
  const auto idle = create_instance("Idle One");
  // The reason given for the stop decides the answer: "manual" leads to 409, "idle" to 200.
  state_.lifecycle->stop_instance(by_hand, std::string("manual"));
  state_.lifecycle->stop_instance(idle, std::string("idle"));
  // Read from the instance rather than assumed, so the case whose path says "nowhere" can send By
  // Hand's port and expect By Hand's refusal.
  const auto by_hand_port = std::to_string(state_.instances->get_instance(by_hand)->external_mc_port);

  // A 409 still issues tickets, which is why the stopped-by-hand cases list keys. A request with
  // both a username and a uuid leaves two tickets, one under each.
  run({
      {"/api/join-intent", "{}", 400, "username or uuid is required"},
      {"/api/join-intent", R"({"uuid":"069A79F4","hostname":"Idle-One.example.org"})", 200, kOk, {"069a79f4"}},
      {"/api/join-intent", R"({"username":"Steve","uuid":"069A79F4-44E9-4726-A5BE-FCA90E38AAF5","hostname":" by-hand ","port":1})", 409,
       kStoppedByHand, {"steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
      {"/api/instances/nowhere/join-intent", R"({"username":"Alex","port":)" + by_hand_port + "}", 409,
       kStoppedByHand, {"alex"}},
      {"/25565/api/join-intent", R"({"username":"Eve","hostname":"idle-one","extra":[1]})", 200, kOk, {"eve"}},
      // The framework's refusals come first and issue nothing.
      {"/api/join-intent", R"({"username":"Bob","port":70000})", 422},
      {"/api/join-intent", R"({"username":7})", 422},
      {"/api/join-intent", R"({"username":"Bob","username":"Bob"})", 422},
      {"/api/join-intent", R"({"username":"Bob"})", 415, "", {}, "text/plain"},
  });
  // An accepted intent stays pending on the idle instance, while a refused one must leave no mark
  // on the instance stopped by hand.
  EXPECT_TRUE(state_.instances->has_pending_join_intent(idle));
  EXPECT_FALSE(state_.instances->has_pending_join_intent(by_hand));
}

// Only a player name or a UUID is a key: anything else is refused before a
// ticket is stored, whatever its size.
TEST_F(JoinIntentTest, KeysThatAreNoPlayerNameOrUuidAreRefused) {
  start_signed_in();
  ASSERT_FALSE(HasFatalFailure());
  const std::string bad_name = "username must be a player name: 1 to 16 letters, digits or underscores";
  const std::string bad_uuid = "uuid must be a UUID: 32 hex digits, with or without dashes";
  auto body = [](const std::string& field, const std::string& value) {
    // Dumping escapes control characters, so a name with a newline arrives as valid JSON and is
    // refused by the key check, not by the parser.
    return nlohmann::json{{field, value}}.dump();
  };
  const std::string path = "/api/join-intent";
  // The cases sit on the limits: 17 characters fail and 16 pass, 31 hex digits fail and 32 pass.
  // One refused UUID has the right 36 characters but its dashes in the wrong places. A valid
  // username does not rescue a bad uuid: "Alex" gets no ticket either. Accepted UUIDs are consumed
  // in the form they were sent, with or without dashes.
  run({
      {path, body("username", std::string(17, 'a')), 400, bad_name},
      {path, body("username", std::string(32 * 1024, 'a')), 400, bad_name},
      {path, body("username", "Ste\u0001ve"), 400, bad_name},
      {path, body("username", "Steve\n"), 400, bad_name},
      {path, body("username", "Steve\t"), 400, bad_name},
      {path, body("username", " Steve "), 400, bad_name},
      {path, body("username", ""), 400, bad_name},
      {path, body("username", "St\u00e9ve"), 400, bad_name},
      {path, body("username", "Al-ex"), 400, bad_name},
      {path, R"({"username":"Alex","uuid":"U-1"})", 400, bad_uuid},
      {path, body("uuid", std::string(31, 'a')), 400, bad_uuid},
      {path, body("uuid", "069a79f4-44e9-4726-a5be-fca90e38aag5"), 400, bad_uuid},
      {path, body("uuid", "069a79f444e9-4726-a5be-fca90e38aaf5-"), 400, bad_uuid},
      {path, body("uuid", std::string(32 * 1024, 'f')), 400, bad_uuid},
      {path, body("username", std::string(16, 'Z')), 200, kOk, {std::string(16, 'z')}},
      {path, body("username", "_"), 200, kOk, {"_"}},
      {path, body("uuid", "069A79F444E94726A5BEFCA90E38AAF5"), 200, kOk, {"069a79f444e94726a5befca90e38aaf5"}},
      {path, body("uuid", "069a79f4-44e9-4726-a5be-fca90e38aaf5"), 200, kOk, {"069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
  });
}

// Ninety addresses flooding a small store: each holds at most its share,
// and a newcomer still gets its ticket, taken from the biggest holder.
TEST_F(JoinIntentTest, FloodFromNinetyAddressesLeavesANewcomerItsTicket) {
  // Swaps in a store of 160 tickets, small enough to overflow: 90 addresses times 3 rounds times 2
  // keys ask for 540.
  start_signed_in([](server::AppState& state) {
    state.join_tickets = std::make_shared<server::tickets::JoinTicketStore>(server::auth::system_clock(), 160);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto share = state_.join_tickets->share();
  // Each address asks for only six keys, below this share of ten, so the refusals below come from
  // the full store.
  ASSERT_EQ(share, 10u);
  // Past its fair part of a full store, a flooding address is refused (503).
  std::map<int, int> statuses;
  for (int host = 10; host < 100; ++host) {
    for (int round = 0; round < 3; ++round) {
      const auto client = fmt::format("127.0.0.{}", host);
      // Both keys are unique per request. Host 10 in round 2 sends "f10_2" and the number 102,
      // which is 66 in hex, padded with zeros to the 32 digits a UUID needs.
      auto reply = post_from(client, {{"username", fmt::format("f{}_{}", host, round)},
                                      {"uuid", fmt::format("{:032x}", host * 10 + round)}});
      ++statuses[reply.status];
    }
  }
  // 90 addresses times 3 rounds make 270 requests, so this leaves no room for a 429 or any other
  // status.
  EXPECT_EQ(statuses[200] + statuses[503], 270) << statuses[429];
  EXPECT_GT(statuses[503], 0);
  EXPECT_EQ(state_.join_tickets->size(), 160u);
  for (int host = 10; host < 100; ++host) {
    EXPECT_LE(state_.join_tickets->count_for(fmt::format("127.0.0.{}", host)), share);
  }
  auto newcomer = post_from("127.0.0.200", {{"username", "Newcomer"}});
  ASSERT_EQ(newcomer.status, 200) << newcomer.text;
  EXPECT_TRUE(state_.join_tickets->consume("newcomer"));
}

// Addresses of one IPv6 /64 are one client: one budget, one share.
TEST_F(JoinIntentTest, FloodFromOneSlash64CountsAsOneAddress) {
  start_signed_in([](server::AppState& state) {
    state.join_tickets = std::make_shared<server::tickets::JoinTicketStore>(server::auth::system_clock(), 64);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto share = state_.join_tickets->share();
  std::map<int, int> statuses;
  std::string last;
  for (int host = 1; host <= 40; ++host) {
    // Only groups after the fourth change, so the /64 prefix stays the same: host 1 gives
    // 2001:db8:5:6:7::1 and host 40 gives 2001:db8:5:6:118::28.
    auto reply = post_from(fmt::format("2001:db8:5:6:{:x}::{:x}", host * 7, host), {{"username", fmt::format("six{}", host)}});
    ++statuses[reply.status];
    last = reply.text;
  }
  // The store never fills here, as 40 single-key requests meet 64 places. Past its share an
  // address gets 429, unlike the 503 of a full store.
  EXPECT_EQ(statuses[200], static_cast<int>(share));
  EXPECT_EQ(statuses[429], 40 - static_cast<int>(share));
  // A search that starts and must match at position 0 is a prefix test; the seconds that follow
  // depend on the real clock.
  EXPECT_EQ(last.rfind("Too many join-intent registrations from this address. Retry in ", 0), 0u) << last;
  EXPECT_EQ(state_.join_tickets->count_for("2001:db8:5:6::/64"), share);
  // The fourth group differs, so this is another /64 with a share of its own.
  auto newcomer = post_from("2001:db8:5:7::1", {{"username", "Newcomer"}});
  ASSERT_EQ(newcomer.status, 200) << newcomer.text;
  EXPECT_TRUE(state_.join_tickets->consume("newcomer"));
}

TEST_F(JoinIntentTest, WithoutAnyInstanceTicketsAreStillIssued) {
  start_signed_in();
  ASSERT_FALSE(HasFatalFailure());
  // No instance was created, so the hostname can match none, and the ticket must not depend on
  // finding one.
  run({{"/api/join-intent", R"({"username":"Steve","hostname":"anything"})", 200, kOk, {"steve"}}});
}

TEST_F(JoinIntentTest, ThirtyFirstRequestFromOneAddressIsRefused) {
  // This clock moves only when advanced, which makes the seconds in the refusal exact.
  auto clock = std::make_shared<server::auth::ManualClock>();
  start_signed_in([clock](server::AppState& state) {
    state.wake_limiter = std::make_shared<server::auth::RateLimiter>(server::auth::kWakeLimit, clock);
  });
  ASSERT_FALSE(HasFatalFailure());
  // Naming no player is answered with 400 but still uses up the budget, and it stores no ticket
  // that could bring the share into play.
  const IntentCase counted{"/api/join-intent", "{}", 400};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(counted).status, 400) << i;
  // Refused bodies cost nothing, so they do not show here.
  clock->advance(std::chrono::seconds(15));
  auto refused = post(counted);
  EXPECT_EQ(refused.status, 429);
  // The thirty requests share one clock instant; 15 seconds later, 45 of the 60 remain.
  EXPECT_EQ(refused.text, "Too many join-intent registrations from this address. Retry in 45s.");
}

TEST_F(JoinIntentTest, FullTicketStoreAnswersUnavailable) {
  start_signed_in([](server::AppState& state) {
    state.join_tickets = std::make_shared<server::tickets::JoinTicketStore>(server::auth::system_clock(), 1);
  });
  ASSERT_FALSE(HasFatalFailure());
  // Takes the only place directly in the store, without going through the endpoint.
  ASSERT_TRUE(state_.join_tickets->issue("first"));
  // The status 0 is never compared, since post() ignores it and the expectations follow here.
  auto reply = post({"/api/join-intent", R"({"username":"Steve"})", 0});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.text, "Join ticket store is full; try again in a minute");
}

}  // namespace
}  // namespace dravik::tests

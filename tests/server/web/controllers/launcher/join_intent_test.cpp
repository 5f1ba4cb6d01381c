// The launcher's join intent: tickets, the instance it names, its refusals.
#include <gtest/gtest.h>

#include "server/auth/rate_limiter.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

struct IntentCase {
  std::string path;
  std::string body;  // sent as JSON unless content_type says otherwise
  int status;
  std::string text = {};  // empty: not compared
  std::vector<std::string> tickets = {};  // keys that hold a ticket afterwards
  std::string content_type = "application/json";
};

const std::string kOk = R"({"expiresInSeconds":300,"ok":true})";
const std::string kStoppedByHand =
    "Server 'By Hand' is stopped and not in idle/sleep mode \u2014 start it from the admin panel.";

class JoinIntentTest : public InstanceAppFixture {
 protected:
  Reply post(const IntentCase& step) {
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                    step.path, step.content_type, step.body.size(), step.body);
    const std::string raw = exchange(server_->port(), request);
    Reply reply;
    if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    reply.text = end == std::string::npos ? raw : raw.substr(end + 4);
    return reply;
  }

  void run(const std::vector<IntentCase>& steps) {
    for (const auto& step : steps) {
      auto reply = post(step);
      EXPECT_EQ(reply.status, step.status) << step.path << " " << step.body << ": " << reply.text;
      if (!step.text.empty()) {
        EXPECT_EQ(reply.text, step.text) << step.body;
      }
      for (const auto& key : step.tickets) EXPECT_TRUE(state_.join_tickets->consume(key)) << step.body << ": " << key;
      EXPECT_EQ(state_.join_tickets->size(), 0u) << step.body;
    }
  }
};

TEST_F(JoinIntentTest, IssuesTicketsAndNamesTheInstance) {
  start_signed_in();
  ASSERT_FALSE(HasFatalFailure());
  const auto by_hand = create_instance("By Hand");
  const auto idle = create_instance("Idle One");
  state_.lifecycle->stop_instance(by_hand, std::string("manual"));
  state_.lifecycle->stop_instance(idle, std::string("idle"));
  const auto by_hand_port = std::to_string(state_.instances->get_instance(by_hand)->external_mc_port);

  run({
      {"/api/join-intent", "{}", 400, "username or uuid is required"},
      {"/api/join-intent", R"({"uuid":"069A79F4","hostname":"Idle-One.example.org"})", 200, kOk, {"069a79f4"}},
      {"/api/join-intent", R"({"username":"","uuid":null,"hostname":"idle-one"})", 200, kOk},
      {"/api/join-intent", R"({"username":"Steve","uuid":"U-1","hostname":" by-hand ","port":1})", 409,
       kStoppedByHand, {"steve", "u-1"}},
      {"/api/instances/nowhere/join-intent", R"({"username":"Alex","port":)" + by_hand_port + "}", 409,
       kStoppedByHand, {"alex"}},
      {"/25565/api/join-intent", R"({"username":"Eve","hostname":"idle-one","extra":[1]})", 200, kOk, {"eve"}},
      // The framework's refusals come first and issue nothing.
      {"/api/join-intent", R"({"username":"Bob","port":70000})", 422},
      {"/api/join-intent", R"({"username":7})", 422},
      {"/api/join-intent", R"({"username":"Bob","username":"Bob"})", 422},
      {"/api/join-intent", R"({"username":"Bob"})", 415, "", {}, "text/plain"},
  });
  EXPECT_TRUE(state_.instances->has_pending_join_intent(idle));
  EXPECT_FALSE(state_.instances->has_pending_join_intent(by_hand));
}

TEST_F(JoinIntentTest, WithoutAnyInstanceTicketsAreStillIssued) {
  start_signed_in();
  ASSERT_FALSE(HasFatalFailure());
  run({{"/api/join-intent", R"({"username":"Steve","hostname":"anything"})", 200, kOk, {"steve"}}});
}

TEST_F(JoinIntentTest, ThirtyFirstRequestFromOneAddressIsRefused) {
  auto clock = std::make_shared<server::auth::ManualClock>();
  start_signed_in([clock](server::AppState& state) {
    state.wake_limiter = std::make_shared<server::auth::RateLimiter>(server::auth::kWakeLimit, clock);
  });
  ASSERT_FALSE(HasFatalFailure());
  const IntentCase counted{"/api/join-intent", "{}", 400};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(counted).status, 400) << i;
  // Refused bodies cost nothing, so they do not show here.
  clock->advance(std::chrono::seconds(15));
  auto refused = post(counted);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.text, "Too many join-intent registrations from this address. Retry in 45s.");
}

TEST_F(JoinIntentTest, FullTicketStoreAnswersUnavailable) {
  start_signed_in([](server::AppState& state) {
    state.join_tickets = std::make_shared<server::tickets::JoinTicketStore>(server::auth::system_clock(), 1);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(state_.join_tickets->issue("first"));
  auto reply = post({"/api/join-intent", R"({"username":"Steve"})", 0});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.text, "Join ticket store is full; try again in a minute");
}

}  // namespace
}  // namespace dravik::tests

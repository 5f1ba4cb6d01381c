// A flood of logins from one address must not lock anyone else out: each
// address has a small budget of checks in flight, signed-in callers' checks
// have threads of their own, and logout and two-factor changes never queue
// behind password checks. Clients speak from distinct loopback addresses.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/web/controllers/auth/auth_routes.hpp"
#include "server/web/routing/router.hpp"
#include "tests/server/web/app_server_fixture.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kReplyTimeout = 20s;
constexpr std::string_view kFloodAddress = "127.0.0.2";
constexpr std::string_view kAdminAddress = "127.0.0.3";
constexpr std::string_view kBudgetRefusal = "Too many login attempts. Retry in 1s.";

struct FloodReply {
  int status = 0;
  std::string body;
};

// One request on a fresh connection from the loopback address `source`.
// `sent` (when given) counts down once the request is on the wire.
FloodReply request_from(std::string_view source, std::uint16_t port, std::string_view method, std::string_view path,
                   std::string_view body, std::string_view token = {}, std::latch* sent = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FloodReply reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ADD_FAILURE() << "cannot connect from " << source;
    if (sent != nullptr) sent->count_down();
    ::close(fd);
    return reply;
  }
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token), body.size(),
      body);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent != nullptr) sent->count_down();
  std::string raw;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

std::string login_body(std::string_view name, std::string_view password) {
  return json{{"username", name}, {"password", password}}.dump();
}

using Clock = std::chrono::steady_clock;

// The state start-up builds, real bcrypt at the panel's cost included: the
// flood's checks must still be running when the rest of it arrives.
class LoginFloodTest : public AppServerFixture {
 protected:
  LoginFloodTest() { hasher_ = nullptr; }
};

TEST_F(LoginFloodTest, AdminSignsInAndOutWhileOneAddressFloodsTheLogin) {
  // Far above the second each takes when the fix holds, far below the
  // workers' five-second queue wait that a flood used to impose.
  constexpr auto kGenerousBound = 4s;
  constexpr int kFloodSize = 40;
  start_app();
  ASSERT_FALSE(HasFatalFailure());
  std::string password = read_file(dir_ / "data/initial-admin-password");
  password.pop_back();
  const std::uint16_t port = server_->port();

  std::latch sent(kFloodSize);
  std::vector<std::future<FloodReply>> flood;
  for (int i = 0; i < kFloodSize; ++i) {
    flood.push_back(std::async(std::launch::async, [&, i] {
      return request_from(kFloodAddress, port, "POST", "/api/auth/login",
                          login_body(fmt::format("nobody-{}", i), "guess"), {}, &sent);
    }));
  }
  sent.wait();

  const auto login_start = Clock::now();
  const FloodReply login = request_from(kAdminAddress, port, "POST", "/api/auth/login", login_body("admin", password));
  const auto login_took = Clock::now() - login_start;
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_LT(login_took, kGenerousBound);
  const std::string token = json::parse(login.body).at("token");

  const auto logout_start = Clock::now();
  const FloodReply logout = request_from(kAdminAddress, port, "POST", "/api/auth/logout", "", token);
  const auto logout_took = Clock::now() - logout_start;
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_LT(logout_took, kGenerousBound);
  // Reported in the test's XML output, for the record.
  const auto ms = [](auto took) { return std::chrono::duration_cast<std::chrono::milliseconds>(took).count(); };
  RecordProperty("admin_login_ms", std::to_string(ms(login_took)));
  RecordProperty("admin_logout_ms", std::to_string(ms(logout_took)));
  const FloodReply after = request_from(kAdminAddress, port, "GET", "/api/auth/me", "", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "Session has been revoked.");

  int refused = 0;
  int checked = 0;
  for (auto& reply : flood) {
    const FloodReply got = reply.get();
    if (got.status == 429) {
      EXPECT_EQ(got.body, kBudgetRefusal);
      ++refused;
    } else {
      EXPECT_EQ(got.status, 401) << got.body;
      ++checked;
    }
  }
  // Two checks at a time from the flood's address: most of it is turned away at once.
  EXPECT_GE(checked, 2);
  EXPECT_GE(refused, kFloodSize / 2);
}

// The account routes over AuthWorld's stores (a hasher that costs nothing),
// served on 127.0.0.1 and reached from any loopback address.
class AuthLanesTest : public ::testing::Test {
 protected:
  AuthLanesTest() {
    web::routing::AdminRouterBuilder builder(web::guard::session_route_guard(web::controllers::auth::auth_guard(world_.context)));
    web::controllers::auth::register_auth_routes(builder, world_.context);
    auto router = builder.build(web::routing::RootSettings{});
    if (!router) throw std::runtime_error(router.error());
    server_ = std::make_unique<TestServer>((*router)->service());
  }
  ~AuthLanesTest() override {
    release();
    // Work still on the workers posts its answer to the event loop: let it land first.
    world_.context.workers->shutdown();
    world_.context.file_workers->shutdown();
    server_.reset();
  }

  // Occupies every thread and queue slot of the sign-in lane until the test ends.
  void fill_sign_in_lane() {
    const auto& limits = world_.context.workers->limits();
    std::latch started(static_cast<std::ptrdiff_t>(limits.threads));
    for (std::size_t i = 0; i < limits.threads; ++i) {
      ASSERT_TRUE(world_.context.workers->try_submit([&started, held = released_] {
        started.count_down();
        held.wait_for(kReplyTimeout);
      }));
    }
    started.wait();
    for (std::size_t i = 0; i < limits.queue; ++i) {
      ASSERT_TRUE(world_.context.workers->try_submit([held = released_] { held.wait_for(kReplyTimeout); }));
    }
    ASSERT_FALSE(world_.context.workers->try_submit([] {}));
  }

  // Lets every held task and check finish.
  void release() {
    if (!std::exchange(released_once_, true)) release_.set_value();
  }

  FloodReply call(std::string_view source, std::string_view method, std::string_view path, std::string_view body = "",
             std::string_view token = {}) {
    return request_from(source, server_->port(), method, path, body, token);
  }

  AuthWorld world_{{}, {.threads = 2, .queue = 2, .max_wait = 100ms}};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AuthLanesTest, SignedInWorkGoesOnWhileAnonymousLoginsFillTheirLane) {
  const std::string token = world_.token_for("admin");
  fill_sign_in_lane();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(call("127.0.0.1", "POST", "/api/auth/login", login_body("admin", kAdminPassword)).status, 503);

  const FloodReply setup = call("127.0.0.1", "POST", "/api/auth/2fa/setup", "", token);
  EXPECT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(call("127.0.0.1", "POST", "/api/auth/2fa/disable", "", token).status, 200);
  const FloodReply changed = call("127.0.0.1", "POST", "/api/auth/change-password",
                             json{{"username", "admin"},
                                  {"currentPassword", kAdminPassword},
                                  {"newPassword", "a much better password"}}
                                 .dump(),
                             token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string fresh = json::parse(changed.body).at("token");
  EXPECT_EQ(call("127.0.0.1", "POST", "/api/auth/logout", "", fresh).status, 200);
  EXPECT_EQ(call("127.0.0.1", "GET", "/api/auth/me", "", fresh).body, "Session has been revoked.");
}

TEST_F(AuthLanesTest, AnAddressWithTwoChecksInFlightIsRefusedAtOnceOthersAreNot) {
  // The first two checks are held until release(); later ones run through.
  std::latch verifying(2);
  std::atomic<int> to_hold{2};
  world_.hasher->on_verify = [&verifying, &to_hold, held = released_] {
    if (to_hold.fetch_sub(1) <= 0) return;
    verifying.count_down();
    held.wait_for(kReplyTimeout);
  };
  std::vector<std::future<FloodReply>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [this, i] {
      return call("127.0.0.2", "POST", "/api/auth/login", login_body(fmt::format("user{}", i), "x"));
    }));
  }
  verifying.wait();

  const FloodReply refused = call("127.0.0.2", "POST", "/api/auth/login", login_body("admin", kAdminPassword));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kBudgetRefusal);
  // Refused before the flow ran: no limiter count, no audit line.
  EXPECT_EQ(world_.context.login_limiter->key_count(), 2u);
  EXPECT_FALSE(world_.context.workers->reserve(server::auth::CredentialLane::SignIn, "127.0.0.2").has_value());

  auto other = std::async(std::launch::async, [this] {
    return call("127.0.0.4", "POST", "/api/auth/login", login_body("admin", kAdminPassword));
  });
  release();
  for (auto& reply : held) EXPECT_EQ(reply.get().status, 401);
  EXPECT_EQ(other.get().status, 200);
  // Finished checks give their places back.
  EXPECT_TRUE(world_.context.workers->reserve(server::auth::CredentialLane::SignIn, "127.0.0.2").has_value());
}

}  // namespace
}  // namespace dravik::tests

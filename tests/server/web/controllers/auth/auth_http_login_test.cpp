// The account endpoints behind the real router on a loopback listener, seen
// by an HTTP client: exact headers, the guard in front of the protected
// routes, the client-address rule, and bcrypt kept off the event loop.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/net/http_client.hpp"
#include "server/web/controllers/auth/auth_routes.hpp"
#include "server/web/http/http_listener.hpp"
#include "server/web/routing/router.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;
namespace net = core::net;
namespace ip = boost::asio::ip;
using web::controllers::auth::auth_guard;
using web::controllers::auth::register_auth_routes;

constexpr int kIoThreads = 2;
constexpr std::string_view kLoginBody = R"({"username":"admin","password":"correct horse battery"})";

// Serves the auth routes over real sockets for as long as the object lives. It keeps only a
// reference to the world, so the world must be declared first and outlive it. Destroying the
// server also shuts down the world's workers.
class LiveAuthServer {
 public:
  // Every throw comes before the first thread starts, so a failed construction leaves no thread to
  // join. The test for mapped addresses relies on this when it catches a failed bind and skips.
  explicit LiveAuthServer(AuthWorld& world, ip::address bind_to = ip::make_address("127.0.0.1")) : world_(world) {
    web::routing::AdminRouterBuilder builder(web::guard::session_route_guard(auth_guard(world.context)));
    register_auth_routes(builder, world.context);
    auto router = builder.build(web::routing::RootSettings{});
    if (!router) throw std::runtime_error(router.error());
    // Port 0 lets the system choose a free port, so tests do not collide; port() reports the
    // choice.
    auto acceptor = web::http::bind_listener(io_.get_executor(), {bind_to, 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<web::http::HttpServer>(io_.get_executor(), std::move(*acceptor), (*router)->service(),
                                                web::http::ListenerLimits{}, relay_ports_);
    server_->start();
    for (int i = 0; i < kIoThreads; ++i) {
      threads_.emplace_back([this] {
        {
          // Each thread records its id before entering the loop, so any handler it runs is already
          // known to is_io_thread. The inner scope frees the lock first, because run() blocks
          // until shutdown and would otherwise hold it all that time.
          std::lock_guard lock(ids_mutex_);
          io_thread_ids_.insert(std::this_thread::get_id());
        }
        io_.run();
      });
    }
  }
  // Stops the server, drains both worker pools while the event loop still runs, then ends the loop
  // and joins. Stopping the loop first would strand answers that the workers are still posting.
  ~LiveAuthServer() {
    server_->stop();
    // Work still on the workers posts its answer to the event loop: let it land first.
    world_.context.workers->shutdown();
    world_.context.file_workers->shutdown();
    // Dropping the work guard lets run() finish once idle, and stop() ends it even with handlers
    // pending. The joins must follow, since the threads use members of this object and destroying
    // a joinable std::thread terminates the program.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return server_->port(); }

  bool is_io_thread(std::thread::id id) {
    std::lock_guard lock(ids_mutex_);
    return io_thread_ids_.contains(id);
  }

  // A failed request is recorded as a test failure and yields a default response, so the caller
  // can go on without checking for an error. Refusals such as 401 or 503 are ordinary responses
  // here.
  net::HttpResponse send(std::string method, std::string_view path, std::vector<net::HttpHeader> headers = {},
                         std::string body = {}) {
    net::HttpClientOptions options;
    options.proxy = "";
    options.total_timeout = std::chrono::seconds(20);
    // Built anew for each call, so no client state passes between requests; a test that wants a
    // cookie sent must put it in the headers.
    net::HttpClient client(options);
    auto response = client.request(
        {.method = std::move(method),
         .url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path),
         .headers = std::move(headers),
         .body = std::move(body)},
        1 << 20);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(net::HttpResponse{});
  }

  // The JSON content type is added here because the route answers 415 to a text/plain body; tests
  // of other types call send directly.
  net::HttpResponse login(std::vector<net::HttpHeader> extra = {}, std::string_view body = kLoginBody) {
    extra.push_back({"Content-Type", "application/json"});
    return send("POST", "/api/auth/login", std::move(extra), std::string(body));
  }

  // A login the panel's game-port relay passes on for `client`: sent from a
  // registered local port.
  net::HttpResponse relayed_login(std::string_view client, std::string_view body = kLoginBody) {
    // Given the same registry as the server, which is what sets this connection apart from login()
    // with the same header.
    RawClient relay(server_->port(), std::chrono::seconds(20), relay_ports_);
    relay.send(fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dravik-Real-IP: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           client, body.size(), body));
    const std::string answer = relay.read_response();
    net::HttpResponse response;
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at offset 9:
    // "HTTP/1.1 429 ..." yields 429. A shorter answer leaves the default status, which makes the
    // caller's comparison fail.
    if (answer.size() > 12) response.status = std::atoi(answer.substr(9, 3).c_str());
    // The body starts after the 4 bytes of the blank line. Headers are not copied, so tests can
    // check only status and body of a relayed login.
    if (auto end = answer.find("\r\n\r\n"); end != std::string::npos) response.body = answer.substr(end + 4);
    return response;
  }

 private:
  AuthWorld& world_;
  // Shared between the server and the relay clients: a port registered by one has to be visible to
  // the other.
  std::shared_ptr<server::net::RelayPortRegistry> relay_ports_ = std::make_shared<server::net::RelayPortRegistry>();
  boost::asio::io_context io_;
  // Keeps run() from returning while no request is pending. It is built from the executor of io_,
  // so it has to be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::mutex ids_mutex_;
  std::set<std::thread::id> io_thread_ids_;
};

// The marker keeps a missing header distinct from one that is present but empty.
std::string header_or_none(const net::HttpResponse& response, std::string_view name) {
  auto value = response.header(name);
  return value ? std::string(*value) : "<none>";
}

TEST(AuthHttpTest, LoginCookieAndTokenOpenTheProtectedRoutes) {
  AuthWorld world;
  LiveAuthServer server(world);
  const auto login = server.login();
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(header_or_none(login, "content-type"), "application/json");
  const std::string token = nlohmann::json::parse(login.body)["token"];
  EXPECT_EQ(login.body, R"({"token":")" + token + R"(","username":"admin"})");
  EXPECT_EQ(header_or_none(login, "set-cookie"), "dravik_session=" + token + "; HttpOnly; SameSite=Strict; Secure; Path=/");

  const std::string me = R"({"icon":"emerald","totpEnabled":false,"username":"admin"})";
  // One token is accepted in either carrier, the cookie or the Authorization header, and both
  // reach the same account.
  EXPECT_EQ(server.send("GET", "/api/auth/me", {{"Cookie", "dravik_session=" + token}}).body, me);
  EXPECT_EQ(server.send("GET", "/api/auth/me", {{"Authorization", "Bearer " + token}}).body, me);

  const auto anonymous = server.send("GET", "/api/auth/me");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "Authentication required.");
  EXPECT_EQ(header_or_none(anonymous, "content-type"), "text/plain; charset=utf-8");
  // The guard answers before the route's own handler, so a request without a body gets the same
  // text as any other anonymous one.
  EXPECT_EQ(server.send("POST", "/api/auth/2fa/disable").body, "Authentication required.");
}

TEST(AuthHttpTest, ACookieCannotActFromAnotherOrigin) {
  AuthWorld world;
  LiveAuthServer server(world);
  const std::string token = world.token_for("admin");
  const net::HttpHeader cookie{"Cookie", "dravik_session=" + token};
  // Another port of the same host is another origin, though it gets the cookie.
  const auto forged = server.send("POST", "/api/auth/logout", {cookie, {"Origin", "http://127.0.0.1:8123"}});
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Cross-site request refused");
  // A cookie with no sign of where the request came from is refused too: a POST has to show its
  // origin, not merely avoid showing a wrong one.
  EXPECT_EQ(server.send("POST", "/api/auth/logout", {cookie}).status, 403);
  // The same cookie passes on a GET without an Origin header, and the 200 also proves that neither
  // refused logout reached the session.
  EXPECT_EQ(server.send("GET", "/api/auth/me", {cookie}).status, 200) << "the session survived";
  // A bearer token is sent on purpose, whatever the page.
  const std::string other = world.token_for("admin");
  EXPECT_EQ(server.send("POST", "/api/auth/logout", {{"Authorization", "Bearer " + other}, {"Origin", "null"}}).status,
            200);

  // The origin includes the port, which the system picked, so it can only be put together at run
  // time.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.send("POST", "/api/auth/logout", {cookie, {"Origin", own}}).status, 200);
  // The session is gone now, so the 200 above was a real logout and not just an accepted request.
  EXPECT_EQ(server.send("GET", "/api/auth/me", {cookie}).status, 401);
}

TEST(AuthHttpTest, LogoutRemovesTheCookieOnlyWhenTheRequestCarriedIt) {
  AuthWorld world;
  LiveAuthServer server(world);
  const std::string by_bearer = world.token_for("admin");
  const auto bearer_only = server.send("POST", "/api/auth/logout", {{"Authorization", "Bearer " + by_bearer}});
  EXPECT_EQ(bearer_only.status, 200);
  EXPECT_EQ(bearer_only.body, R"({"ok":true})");
  EXPECT_EQ(header_or_none(bearer_only, "set-cookie"), "<none>");

  const std::string by_cookie = world.token_for("admin");
  // Here this header vouches for the cookie in place of Origin; with neither, the logout would be
  // refused with 403 before any cookie was removed.
  const net::HttpHeader same_origin{"Sec-Fetch-Site", "same-origin"};
  const auto with_cookie =
      server.send("POST", "/api/auth/logout", {{"Cookie", "dravik_session=" + by_cookie}, same_origin});
  EXPECT_EQ(header_or_none(with_cookie, "set-cookie"),
            "dravik_session=; Path=/; Max-Age=0; Expires=Mon, 14 Nov 2022 22:13:20 GMT");

  // The client repeats the old cookie on purpose: removal in the browser is only a courtesy, and
  // the server has to refuse the revoked session by itself.
  const auto again = server.send("POST", "/api/auth/logout", {{"Cookie", "dravik_session=" + by_cookie}, same_origin});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "Session has been revoked.");
}

TEST(AuthHttpTest, ChangePasswordHandsOutTheNewTokenInBodyAndCookie) {
  AuthWorld world;
  LiveAuthServer server(world);
  const std::string token = world.token_for("admin");
  // The array form gives the fields by position: username, current password, new password.
  const auto changed = server.send(
      "POST", "/api/auth/change-password",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
      R"(["admin","correct horse battery","a much better password"])");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string fresh = nlohmann::json::parse(changed.body)["token"];
  EXPECT_EQ(header_or_none(changed, "set-cookie"), "dravik_session=" + fresh + "; HttpOnly; SameSite=Strict; Secure; Path=/");
  EXPECT_EQ(server.send("GET", "/api/auth/me", {{"Authorization", "Bearer " + token}}).body, "Session has been revoked.");
  EXPECT_EQ(server.send("GET", "/api/auth/me", {{"Authorization", "Bearer " + fresh}}).status, 200);
}

// Each status marks a different stage: 415 for the content type, 400 for text that is not JSON,
// and 422 for JSON that does not fit, by a missing or a repeated field.
TEST(AuthHttpTest, UnreadableLoginBodiesLeaveNoTrace) {
  AuthWorld world;
  LiveAuthServer server(world);
  const auto plain = server.send("POST", "/api/auth/login", {{"Content-Type", "text/plain"}}, std::string(kLoginBody));
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(server.login({}, R"({"username":"admin"})").status, 422);
  EXPECT_EQ(server.login({}, R"({"username":"admin","password":"x","password":"y"})").status, 422);
  EXPECT_EQ(server.login({}, "{").status, 400);
  // No limiter key, no hash check and no audit line: the body is rejected before the login flow
  // begins, so malformed requests cannot use up an account's allowance.
  EXPECT_EQ(world.context.login_limiter->key_count(), 0u);
  EXPECT_EQ(world.hasher->verifies, 0);
  EXPECT_EQ(world.audit_lines(), std::vector<std::string>{});
  // The array form is a login like any other.
  EXPECT_EQ(server.login({}, R"(["admin","correct horse battery",null])").status, 200);
}

TEST(AuthHttpTest, PasswordChecksRunOffTheEventLoop) {
  AuthWorld world;
  LiveAuthServer server(world);
  std::mutex mutex;
  std::vector<std::thread::id> verifying;
  // The hook runs on whichever thread does the check, so it notes that thread's id under a lock.
  world.hasher->on_verify = [&] {
    std::lock_guard lock(mutex);
    verifying.push_back(std::this_thread::get_id());
  };
  EXPECT_EQ(server.login().status, 200);
  // An unknown user costs a password check as well, which is why two ids are expected below.
  // Skipping the check would make unknown names answer faster than known ones.
  EXPECT_EQ(server.login({}, R"({"username":"nobody","password":"x"})").status, 401);
  std::lock_guard lock(mutex);
  ASSERT_EQ(verifying.size(), 2u);
  for (const auto id : verifying) EXPECT_FALSE(server.is_io_thread(id));
}

TEST(AuthHttpTest, LoginWaitsForABusyWorkerThenAnswers503) {
  // One thread and one queue slot make a full pool easy to arrange, and the short wait keeps the
  // 503 from slowing the test.
  AuthWorld world({}, {.threads = 1, .queue = 1, .max_wait = std::chrono::milliseconds(150)});
  LiveAuthServer server(world);
  std::promise<void> release;
  // A shared future, because both blocking tasks wait for the same release. Their timed waits
  // limit how long a worker can be held if the release never comes.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(world.context.workers
                  ->try_submit([&started, released] {
                    started.set_value();
                    released.wait_for(std::chrono::seconds(20));
                  })
                  .has_value());
  // Until the first task has started it may still occupy the only queue slot, and the next
  // submission would then be refused.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The thread is taken; one task fills the queue.
  ASSERT_TRUE(world.context.workers->try_submit([released] { released.wait_for(std::chrono::seconds(20)); }));
  ASSERT_FALSE(world.context.workers->try_submit([] {}));

  const auto busy = server.login();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, auth::kCredentialsBusyMessage);
  // A login turned away for lack of a worker is not held against the client: no attempt stays
  // counted and no password was checked.
  EXPECT_EQ(world.context.login_limiter->key_count(), 0u);
  EXPECT_EQ(world.hasher->verifies, 0);

  release.set_value();
  EXPECT_EQ(server.login().status, 200);
}

TEST(AuthHttpTest, RelayedAddressHasItsOwnAllowance) {
  AuthWorld world;
  LiveAuthServer server(world);
  const std::string wrong = R"({"username":"admin","password":"wrong"})";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(server.relayed_login("203.0.113.5", wrong).status, 401);
  // The spaces around the address do not make it a new client; otherwise padding the header would
  // bring a fresh allowance.
  EXPECT_EQ(server.relayed_login(" 203.0.113.5 ").body, "Too many login attempts. Retry in 900s.");
  EXPECT_EQ(server.login().status, 200);
  EXPECT_EQ(server.relayed_login("198.51.100.7").status, 200);
}

TEST(AuthHttpTest, RelayHeaderFromAnyOtherLocalProgramIsIgnored) {
  AuthWorld world;
  LiveAuthServer server(world);
  // A loopback peer on a port the relay did not open: one client whatever it
  // names, so the guesses meet the limit.
  const std::string wrong = R"({"username":"admin","password":"wrong"})";
  std::vector<int> statuses;
  for (int i = 0; i < 15; ++i) {
    statuses.push_back(server.login({{"X-Dravik-Real-IP", "203.0.113." + std::to_string(i)}}, wrong).status);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
  // A connection from a registered port is still judged by the address it names, so the spent
  // loopback allowance does not touch it.
  EXPECT_EQ(server.relayed_login("198.51.100.7").status, 200);
}

TEST(AuthHttpTest, RelayHeaderFromANonLoopbackPeerIsIgnored) {
  AuthWorld world;
  // IPv4 clients of an IPv6 socket bound to ::ffff:127.0.0.1 appear as the
  // mapped address, which is not loopback: the header must not count.
  std::unique_ptr<LiveAuthServer> server;
  try {
    server = std::make_unique<LiveAuthServer>(world, ip::make_address("::ffff:127.0.0.1"));
  } catch (const std::exception& error) {
    GTEST_SKIP() << "cannot bind an IPv4-mapped address here: " << error.what();
  }
  const std::string wrong = R"({"username":"admin","password":"wrong"})";
  for (int i = 0; i < 10; ++i) server->login({{"X-Dravik-Real-IP", "203.0.113." + std::to_string(i)}}, wrong);
  // This login has the right password and an address not used before, yet it is refused: the ten
  // failures were all counted against the peer itself.
  EXPECT_EQ(server->login({{"X-Dravik-Real-IP", "198.51.100.7"}}).body, "Too many login attempts. Retry in 900s.");
}

}  // namespace
}  // namespace dravik::tests

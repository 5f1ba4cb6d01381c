// The console WebSocket through the router start-up builds, with a real
// WebSocket client on loopback and the fake game server behind it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <fstream>

#include "server/process/process_stop.hpp"
#include "tests/server/web/controllers/console/console_socket_client.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace websocket = boost::beast::websocket;

// Expected both when signing in fails and when a session is revoked while its console is open.
constexpr std::string_view kAuthFailed = "[wrapper] Authentication failed or timed out — connection closed.";

class ConsoleSocketTest : public InstanceAppFixture {
 protected:
  // Cut short before start_signed_in so that a silent client and a logged-out session are dropped
  // well within the client's ten-second read timeout; otherwise the reads below could give up
  // first.
  void SetUp() override {
    hooks_.console.auth_wait = 300ms;
    hooks_.console.token_recheck = 100ms;
    start_signed_in();
  }

  // Matches the action with its brackets and spaces, so the same word inside a message does not
  // count. Lines come back in file order, which lets tests index them, and a file that cannot be
  // opened gives an empty list.
  std::vector<std::string> audit_lines(std::string_view action) const {
    std::ifstream file(state_.audit->path());
    std::vector<std::string> found;
    for (std::string line; std::getline(file, line);) {
      if (line.find(fmt::format("] [{}] ", action)) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The lines of `action` once there are `count` of them (the server writes
  // some after its last frame), or what there is at the deadline.
  std::vector<std::string> wait_for_audit(std::string_view action, std::size_t count) const {
    // Running out of time is not reported here, so callers must check the size of what they get.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    auto lines = audit_lines(action);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      lines = audit_lines(action);
    }
    return lines;
  }

  // Another sign-in of the admin: its token.
  std::string second_session() {
    std::string password = read_file(dir_ / "data/initial-admin-password");
    // The file's last character is not part of the password. The file must not be empty, as
    // pop_back on an empty string is undefined.
    password.pop_back();
    auto login = call("POST", "/api/auth/login", json{{"username", "admin"}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.text;
    return login.body.value("token", "");
  }

  void logout(const std::string& token) {
    // Requests go out under token_, so the other token is swapped in for this one call and the
    // test's own put back. The check between is non-fatal, so a failed logout still reaches the
    // line that restores it.
    const std::string own = std::exchange(token_, token);
    EXPECT_EQ(call("POST", "/api/auth/logout").status, 200);
    token_ = own;
  }

  // Returns as soon as the AUTH frame is written, before the server has judged it. A test that
  // needs the socket attached must first wait for a reply, such as the echo of __CLEAR__.
  std::unique_ptr<ConsoleClient> connect(const std::string& path) {
    auto client = std::make_unique<ConsoleClient>(server_->port(), path);
    client->send("AUTH " + token_);
    return client;
  }

  // Reads frames until `wanted` arrives; false when the socket ends first.
  static bool read_until(ConsoleClient& client, std::string_view wanted, std::vector<std::string>* seen = nullptr) {
    while (auto frame = client.next()) {
      // Stored before the comparison, so the list ends with the wanted frame itself when it
      // arrives.
      if (seen != nullptr) seen->push_back(*frame);
      if (*frame == wanted) return true;
    }
    return false;
  }

  static void expect_notice_then_close(ConsoleClient& client, std::string_view notice) {
    EXPECT_EQ(client.next(), std::optional<std::string>(notice));
    EXPECT_EQ(client.next(), std::nullopt);
    // A read timeout also makes next() return nothing; only this error code proves that the server
    // sent a close frame.
    EXPECT_EQ(client.ended_by(), websocket::error::closed);
  }
};

TEST_F(ConsoleSocketTest, ForeignOriginIsRefusedAndAuditedOnce) {
  // Sent as raw bytes because ConsoleClient's handshake throws when the upgrade is refused, which
  // would hide the status line and body checked here.
  const std::string upgrade =
      "GET /api/console HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: {}\r\n\r\n";
  // The extra space before the origin must not reach the audit line, while the capitals and the
  // port must be kept as sent.
  const std::string refused = exchange(server_->port(), fmt::format(fmt::runtime(upgrade), " HTTPS://Evil.example:8080"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nCross-Origin WebSocket request denied")) << refused;
  const auto blocked = audit_lines("CSWSH_BLOCKED");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(blocked[0].ends_with(
      "[USER:ANONYMOUS] [CSWSH_BLOCKED] Blocked unauthorized WebSocket upgrade from origin: HTTPS://Evil.example:8080"))
      << blocked[0];

  for (const std::string origin : {"null", "tauri://localhost", "http://192.168.1.5:5173", "https://panel.example"}) {
    ConsoleClient client(server_->port(), "/api/console", origin);
    client.send("AUTH " + token_);
    client.send("__CLEAR__");
    // An accepted handshake alone would not show that the token was taken; the echo comes only
    // from an authenticated console.
    EXPECT_EQ(client.next(), "__CLEAR__") << origin;
  }
  EXPECT_EQ(audit_lines("CSWSH_BLOCKED").size(), 1u);
}

TEST_F(ConsoleSocketTest, BadFirstFramesAndSilenceFailAuthentication) {
  const std::string revoked = second_session();
  logout(revoked);
  // In turn: the keyword in lower case, no space after it, a blank token, an unknown token, one
  // that was valid until its logout, and no frame at all, which fails once auth_wait has passed.
  const std::optional<std::string> first_frames[] = {
      "auth " + token_, "AUTH" + token_, "AUTH    ", "AUTH not-a-token", "AUTH " + revoked, std::nullopt,
  };
  for (const auto& frame : first_frames) {
    ConsoleClient client(server_->port(), "/api/console");
    if (frame) client.send(*frame);
    expect_notice_then_close(client, kAuthFailed);
  }
  ConsoleClient binary(server_->port(), "/api/console");
  binary.send_binary("AUTH " + token_);
  // A binary frame ends the connection without the notice, even though its content would have been
  // valid as text.
  EXPECT_EQ(binary.next(), std::nullopt);
  EXPECT_TRUE(audit_lines("WS_CONSOLE_CONNECT").empty());
}

TEST_F(ConsoleSocketTest, ReplaysTheLast500ThenClearsForTheSenderOnly) {
  const std::string id = create_instance("Replay");
  auto console = state_.instances->get_or_create_console(id);
  ASSERT_TRUE(console);
  for (int i = 0; i < 1000; ++i) (*console)->push_line(fmt::format("line {}", i));

  auto first = connect("/api/instances/" + id + "/console");
  for (int i = 500; i < 1000; ++i) ASSERT_EQ(first->next(), fmt::format("line {}", i));
  auto second = connect("/api/instances/" + id + "/console");
  for (int i = 500; i < 1000; ++i) ASSERT_EQ(second->next(), fmt::format("line {}", i));

  // The blank frame is dropped: no answer comes before the echo of the clear, and no
  // CONSOLE_COMMAND line is written.
  first->send("   ");
  first->send("  __CLEAR__ ");
  EXPECT_EQ(first->next(), "__CLEAR__");
  (*console)->push_line("after clear");
  EXPECT_EQ(first->next(), "after clear");
  EXPECT_EQ(second->next(), "after clear");  // not told of the clear
  auto third = connect("/api/instances/" + id + "/console");
  EXPECT_EQ(third->next(), "after clear");

  first->close();
  const auto disconnects = wait_for_audit("WS_CONSOLE_DISCONNECT", 1);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_TRUE(disconnects[0].ends_with("WebSocket console disconnected for instance " + id)) << disconnects[0];
  EXPECT_EQ(audit_lines("CONSOLE_CLEAR").size(), 1u);
  EXPECT_TRUE(audit_lines("CONSOLE_COMMAND").empty());
  const auto connects = audit_lines("WS_CONSOLE_CONNECT");
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_TRUE(connects[0].ends_with("[USER:admin] [WS_CONSOLE_CONNECT] WebSocket console session established for instance " + id));
}

TEST_F(ConsoleSocketTest, UnknownInstanceIsNamedThenClosed) {
  auto client = connect("/api/instances/nope/console");
  expect_notice_then_close(*client, "[wrapper] Instance 'nope' not found");
  EXPECT_TRUE(audit_lines("WS_CONSOLE_CONNECT").empty());
}

TEST_F(ConsoleSocketTest, LiveLinesCommandsAndARevokedToken) {
  const std::string id = create_instance("Live");
  place_server(id);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  // The socket gets a session of its own, so that it can be logged out later while token_ still
  // serves the HTTP calls.
  const std::string session = second_session();
  ConsoleClient client(server_->port(), "/api/instances/" + id + "/console");
  client.send("AUTH " + session);

  client.send("list");
  EXPECT_EQ(client.next(), "[wrapper] Server is not running");

  ASSERT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
  bool done = false;
  while (auto frame = client.next()) {
    // Start-up lines arrive in unknown number, so frames are skipped until the one that reports
    // the start as finished.
    if ((done = frame->find("Done (") != std::string::npos)) break;
  }
  ASSERT_TRUE(done) << "the server's start never reached the console";
  // Refused as a whole: neither line may be passed on, or the stop would end the server under the
  // rest of the test.
  client.send("say one\nstop");
  std::vector<std::string> seen;
  EXPECT_TRUE(read_until(client, "[wrapper] A console command must be a single line (one command per line).", &seen));
  client.send("  list ");
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto received_list = [&] {
    // The first "list" was turned away before the start, so finding one in the recorded input
    // means that the trimmed second one arrived.
    const auto lines = recorded_stdin(server_dir(id));
    return std::find(lines.begin(), lines.end(), "list") != lines.end();
  };
  while (!received_list() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(received_list());
  const auto commands = audit_lines("CONSOLE_COMMAND");
  // Three commands were sent and all three are audited, including the one sent while the server
  // was down and the refused two-line frame.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(commands[2].ends_with("[USER:admin] [CONSOLE_COMMAND] list")) << commands[2];

  logout(session);
  // The client sends nothing after the logout, so it is the periodic token check that ends the
  // session. Server output may still come first, hence the search rather than a single read.
  EXPECT_TRUE(read_until(client, kAuthFailed, &seen));
  EXPECT_EQ(client.next(), std::nullopt);
  EXPECT_EQ(client.ended_by(), websocket::error::closed);
  // A session ended by a revoked token leaves no disconnect line, unlike one the client closes.
  EXPECT_TRUE(audit_lines("WS_CONSOLE_DISCONNECT").empty());
}

TEST_F(ConsoleSocketTest, AReaderThatStopsIsToldItLaggedAndOversizedFramesEndIt) {
  auto slow = connect("/api/console");
  slow->send("__CLEAR__");  // answered once the socket is attached
  ASSERT_EQ(slow->next(), "__CLEAR__");
  const std::string filler(8 * 1024, 'x');
  // About 3000 * 8 KiB = 23 MiB pushed while the client reads nothing, to make the server give up
  // on queueing every line for it.
  for (int i = 0; i < 3000; ++i) state_.console->push_line(fmt::format("{} {}", i, filler));
  std::size_t frames = 0;
  EXPECT_TRUE(read_until(*slow, "[wrapper] Console stream lagged; reconnecting..."));
  // The notice does not end the connection: the stream goes on up to the newest line, number 2999.
  while (auto frame = slow->next()) {
    if (++frames; frame->starts_with("2999 ")) break;
  }
  EXPECT_LT(frames, 3000u);

  // One byte either side of 64 KiB: 65535 bytes are handled as an ordinary command, 65537 end the
  // connection without a notice.
  slow->send(std::string(64 * 1024 - 1, 'a'));
  EXPECT_EQ(slow->next(), "[wrapper] Server is not running");
  slow->send(std::string(64 * 1024 + 1, 'a'));
  EXPECT_EQ(slow->next(), std::nullopt);

  auto leaving = connect("/api/console");
  leaving->send("__CLEAR__");
  EXPECT_TRUE(read_until(*leaving, "__CLEAR__"));  // after the replay
  leaving->close();
  const auto disconnects = wait_for_audit("WS_CONSOLE_DISCONNECT", 1);
  // Only the client that closed properly is counted; the one ended by its oversized frame has
  // added no line.
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_TRUE(disconnects[0].ends_with("[USER:admin] [WS_CONSOLE_DISCONNECT] WebSocket console disconnected"))
      << disconnects[0];
}

}  // namespace
}  // namespace dravik::tests

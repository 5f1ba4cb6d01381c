// A reply whose body is an open file: sent whole after its head, on a
// connection that then serves the next request.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/web/routing/router.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using web::routing::RouteGroup;

// Several chunks of the listener and more than a loopback socket holds at once.
constexpr std::size_t kFileBytes = 3 * 1024 * 1024 + 17;

// Letters repeat every 26 bytes, and the i / 4096 term shifts them by one more at each 4 KiB
// block, so a lost, doubled or swapped block shows up in a comparison. For example, index 0 gives
// 'a', index 1 gives 'h', and index 4096 gives 'v' where the plain step would give 'u'.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// Each test calls serve() itself, because the announced length and the listener's limits differ
// between tests; the file is already on disk by then.
class FileReplies : public ::testing::Test {
 protected:
  void SetUp() override { content_ = patterned(kFileBytes); dir_.write("big.bin", content_); }

  // GET /file answers big.bin with `announced` bytes (the file's size when none).
  void serve(std::optional<std::uint64_t> announced = std::nullopt, web::http::ListenerLimits limits = {}) {
    // This guard produces no response, so it turns no request away.
    web::routing::AdminRouterBuilder builder([](web::routing::RouteRequest&) -> boost::asio::awaitable<std::optional<web::http::Response>> {
      co_return std::nullopt;
    });
    const auto file = dir_ / "big.bin";
    builder.group(RouteGroup::ClientFacing)
        .get("/file",
             [file, announced](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
               web::http::Response head{boost::beast::http::status::ok, request.message.version()};
               head.set(boost::beast::http::field::content_type, "application/octet-stream");
               // Opened anew for each request, so every reply owns a descriptor of its own, which
               // moves into the body together with the start offset 0 and the length. Two requests
               // on one connection therefore share no file position.
               core::fs::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
               struct stat info {};
               ::fstat(fd.get(), &info);
               // An announced length larger than the file is how a test gets a body that runs out
               // before its Content-Length is met.
               const std::uint64_t length = announced.value_or(static_cast<std::uint64_t>(info.st_size));
               co_return web::http::Reply(std::move(head), web::http::FileBody{std::move(fd), 0, length});
             })
        .get("/hello", [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
          co_return text_reply("hello", request.message.version());
        });
    auto router = builder.build({});
    ASSERT_TRUE(router.has_value()) << router.error();
    server_ = std::make_unique<TestServer>((*router)->service(), limits);
  }

  static std::string plain_text_answer(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
  }

  // The expected head byte for byte, header order included. It carries no Connection header,
  // because these replies leave an HTTP/1.1 connection open.
  static std::string head_of(std::uint64_t length) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                       length);
  }

  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  TempDir dir_;
  std::string content_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(FileReplies, TheWholeFileFollowsItsHeadAndTheConnectionServesOnAfterwards) {
  serve();
  RawClient client(server_->port());
  // The second round runs on the same connection: one byte too many or too few in the first body
  // would shift the second answer.
  for (int round = 0; round < 2; ++round) {
    client.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.read_response();
    ASSERT_EQ(answer.size(), head_of(kFileBytes).size() + kFileBytes) << "round " << round;
    EXPECT_EQ(answer.substr(0, head_of(kFileBytes).size()), head_of(kFileBytes));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MiB.
    EXPECT_TRUE(answer.substr(head_of(kFileBytes).size()) == content_) << "round " << round;
  }
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_response(), plain_text_answer("hello"));
}

TEST_F(FileReplies, AHeadRequestGetsTheLengthWithoutTheBytes) {
  serve();
  RawClient client(server_->port());
  // Both requests go out in one write. Any body byte sent for HEAD would land in front of the
  // second answer and spoil its comparison.
  client.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_head(), head_of(kFileBytes));
  EXPECT_EQ(client.read_response(), plain_text_answer("hello"));
}

TEST_F(FileReplies, AFileShorterThanAnnouncedEndsTheConnectionAfterItsBytes) {
  // The head promises 1000 bytes that do not exist. Only closing the connection can tell the
  // client, so read_all returns the head with the announced length plus the bytes the file really
  // has.
  serve(kFileBytes + 1000);
  RawClient client(server_->port());
  client.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = client.read_all();
  EXPECT_EQ(answer.size(), head_of(kFileBytes + 1000).size() + kFileBytes);
}

TEST_F(FileReplies, AClientThatStopsReadingIsDroppedAfterTheIdleTimeout) {
  // More than both sockets' buffers can hold, so the server has to wait.
  constexpr std::size_t kLarge = 64 * 1024 * 1024;
  // Replaces the file from SetUp before any request opens it.
  dir_.write("big.bin", std::string(kLarge, 'x'));
  serve(std::nullopt, {.idle_timeout = 200ms});
  RawClient client(server_->port());
  client.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  // One second without reading is five times the 200 ms idle timeout. Reading afterwards yields
  // only what had already left the server, which must be less than the whole reply.
  std::this_thread::sleep_for(1s);
  const std::string answer = client.read_all();
  EXPECT_LT(answer.size(), head_of(kLarge).size() + kLarge) << "the server must give up, not wait forever";
}

}  // namespace
}  // namespace dravik::tests

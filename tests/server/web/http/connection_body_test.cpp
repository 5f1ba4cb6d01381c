// Request bodies as the listener hands them to a service: every byte in
// order, nothing past the body's end, whatever the body's size against the
// service's read buffer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

constexpr std::size_t kReadBytes = 256 * 1024;
// The most one read returned when bodies went through the head's buffer.
constexpr std::size_t kHeadBufferBytes = 24 * 1024;

// Bytes whose place in the body shows: a slice out of place changes the digest.
std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return body;
}

std::string digest_of(std::string_view body) {
  return fmt::format("{} bytes, digest {:x}", body.size(), std::hash<std::string_view>{}(body));
}

std::string request_for(std::string_view body) {
  return fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

std::string answer_for(std::string_view body) {
  const std::string text = digest_of(body);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     text.size(), text);
}

class ConnectionBodies : public ::testing::Test {
 protected:
  // Reads the body a buffer of kReadBytes at a time and answers its digest,
  // or the reason it could not be read.
  web::http::Service digest_service() {
    return [this](web::http::IncomingRequest& incoming) -> boost::asio::awaitable<web::http::Reply> {
      std::vector<char> buffer(kReadBytes);
      std::string body;
      for (;;) {
        auto got = co_await incoming.body.read_some(buffer);
        if (!got) co_return web::routing::plain_text_response(400, got.error().message);
        if (*got == 0) break;
        largest_ = std::max<std::size_t>(largest_, *got);
        ++reads_;
        body.append(buffer.data(), *got);
      }
      co_return text_reply(digest_of(body));
    };
  }

  std::atomic<std::size_t> largest_{0};
  std::atomic<std::size_t> reads_{0};
  TestServer server_{digest_service()};
};

TEST_F(ConnectionBodies, EveryByteArrivesAndNothingPastTheEnd) {
  struct Case {
    const char* name;
    std::size_t size;
    bool head_apart;  // the head is sent on its own before the body
  };
  const Case cases[] = {
      {"a few bytes with the head", 10, false},
      {"exactly one read buffer", kReadBytes, false},
      {"one byte past a read buffer", kReadBytes + 1, true},
      {"several buffers ending on an edge", 3 * kReadBytes, true},
      {"one byte short of an edge", 2 * kReadBytes - 1, false},
      {"no body", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = body_of(c.size);
    const std::string request = request_for(body);
    const std::size_t head_size = request.size() - body.size();
    // A second request follows in the same bytes: it must be read as a request of its own.
    const std::string next = request_for("next");
    RawClient client(server_.port());
    if (c.head_apart) {
      ASSERT_TRUE(client.send(request.substr(0, head_size)));
      ASSERT_TRUE(client.send(request.substr(head_size) + next));
    } else {
      ASSERT_TRUE(client.send(request + next));
    }
    EXPECT_EQ(client.read_response(), answer_for(body));
    EXPECT_EQ(client.read_response(), answer_for("next"));
  }
}

TEST_F(ConnectionBodies, BodyCutShortFailsTheRead) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly this"));
  client.shutdown_write();
  const std::string answer = client.read_response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\npartial message")) << answer;
}

TEST_F(ConnectionBodies, LargeBodiesComeInSlicesLargerThanTheHeadBuffer) {
  const std::string body = body_of(16 * kReadBytes);
  RawClient client(server_.port());
  std::thread writer([&] { client.send(request_for(body)); });
  EXPECT_EQ(client.read_response(), answer_for(body));
  writer.join();
  EXPECT_GT(largest_, kHeadBufferBytes) << "each read took no more than the head's buffer holds";
}

// A client writing small pieces (as browsers do) wakes the reader once per
// large slice, not once per piece; the rest of a body smaller than a slice
// still ends a wait, and the next request on the connection is read as usual.
TEST_F(ConnectionBodies, BodiesWrittenInSmallPiecesComeInLargeSlices) {
  constexpr std::size_t kPiece = 4 * 1024;
  constexpr std::size_t kPieces = 64;
  const std::string body = body_of(kPiece * kPieces);
  const std::string request = request_for(body);
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(request.substr(0, request.size() - body.size())));
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(client.send(body.substr(i * kPiece, kPiece)));
    // Each piece arrives on its own, as it would from a real browser.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client.read_response(), answer_for(body));
  // A loaded machine may deliver a slice late and end a few waits short of
  // it; waking for every piece would take 64 reads.
  EXPECT_LE(reads_, kPieces / 4) << "the reader woke for every piece";

  const std::string small = body_of(10);
  const std::string next = request_for(small);
  ASSERT_TRUE(client.send(next.substr(0, next.size() - small.size())));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client.send(small));
  EXPECT_EQ(client.read_response(), answer_for(small));
  ASSERT_TRUE(client.send(request_for("")));
  EXPECT_EQ(client.read_response(), answer_for(""));
}

}  // namespace
}  // namespace dravik::tests

/*
 * Drives the ways a route can take a request body (parsed JSON, a streaming sink, a temporary
 * file, a multipart form) through a real server and raw sockets. The fixture builds a route for
 * each of them, with different size limits, and starts the server once they are registered. Small
 * requests go through post() on a connection of their own; large ones are written by a second
 * thread while the test reads the answer. Answers are compared as raw bytes, so header order and
 * error texts count. The sink and the folder are shared between handlers and tests, which look at
 * them after the answer has arrived.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/json/strict_reader.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_multipart.hpp"
#include "server/web/routing/router.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using web::routing::RouteGroup;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Greeting {
  std::string name;
};

// The result of required() is not looked at here: a missing or unfit field is remembered by the
// reader and comes out of finish(), which otherwise returns the greeting.
core::json::Result<Greeting> read_greeting(const core::json::Node& node) {
  Greeting greeting;
  core::json::ObjectReader reader{"Greeting", node};
  reader.required("name", greeting.name);
  return reader.finish(greeting);
}

// Counts what reaches it and keeps none of it.
class CountingSink final : public web::http::BodySink {
 public:
  // It accepts all it is given, so a body that stops early was stopped by the route's limit and
  // not by the sink.
  std::expected<void, web::http::SinkError> write(std::string_view bytes) override {
    count += bytes.size();
    return {};
  }
  // Atomic because the server writes it while handling a request and the test thread reads it.
  std::atomic<std::uint64_t> count{0};
};

// Sends `total` bytes of body in 64 KiB slices, chunked or not, and stops
// quietly when the server stops taking them.
std::thread send_body(RawClient& client, std::uint64_t total, bool chunked) {
  // Writing needs its own thread: a test that sent 64 MiB before reading could block on full
  // socket buffers. The client is held by reference, so the thread must be joined before the
  // client goes away. Only whole slices are sent, so `total` has to be a multiple of 64 KiB.
  return std::thread([&client, total, chunked] {
    const std::string slice(64 * 1024, 'x');
    for (std::uint64_t sent = 0; sent < total; sent += slice.size()) {
      // A chunk is its size in hex, a line break, the data and another line break; a slice of
      // 65536 bytes starts with "10000".
      std::string frame = chunked ? fmt::format("{:x}\r\n{}\r\n", slice.size(), slice) : slice;
      if (!client.send(frame)) return;
    }
    // The empty chunk ends the body. It is reached only when every slice was taken.
    if (chunked) client.send("0\r\n\r\n");
  });
}

// `close` puts the Connection header between the type and the length, where the server writes it;
// another order would fail the byte comparison.
std::string plain_response(std::string_view status, std::string_view body, bool close = false) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Content-Length: {}\r\n\r\n{}",
                     status, close ? "Connection: close\r\n" : "", body.size(), body);
}

// "[name filename content]" for each part. Kept out of the handler: g++ 12
// mishandles temporaries of a conditional expression inside a coroutine.
std::string describe(const std::vector<web::routing::FormPart>& form) {
  std::string text;
  for (const auto& part : form) {
    // File parts are read back from disk, so the form must still be alive here. A part without a
    // file name shows "-".
    text += fmt::format("[{} {} {}]", part.head.name, part.head.filename.value_or("-"),
                        part.file ? read_file(part.file->path()) : part.text);
  }
  return text;
}

// The same text is expected whether the limit is passed by the announced length or by the bytes
// counted on the way.
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

class RouterBodies : public ::testing::Test {
 protected:
  RouterBodies() {
    // There is no guard here, so the routes of the protected group below answer without a token.
    web::routing::AdminRouterBuilder builder(nullptr);
    // No RouteOptions are given, so this route runs under its group's default limit, which
    // PublicJsonRoutesTakeAtMost64KiB pins down.
    builder.group(RouteGroup::Public).post("/api/greet", [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
      auto greeting = co_await web::routing::json_body(request, read_greeting);
      if (!greeting) co_return std::move(greeting.error());
      co_return text_reply("hello " + greeting->name);
    });
    builder.group(RouteGroup::Protected)
        .post("/api/count",
              [this](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
                // The extractor's error is already a complete response; the handler only passes it
                // on.
                auto counted = co_await web::routing::body_to_sink(request, sink_);
                if (!counted) co_return std::move(counted.error());
                co_return text_reply(std::to_string(*counted));
              },
              web::routing::RouteOptions{kMiB})
        .post("/api/store",
              [this](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
                auto file = co_await web::routing::body_to_file(request, folder_.path());
                if (!file) co_return std::move(file.error());
                // The size must be read while `file` is alive, because the temporary file is gone
                // once the handler has finished.
                co_return text_reply(fmt::format("{} bytes on disk", std::filesystem::file_size(file->path())));
              },
              web::routing::RouteOptions{web::routing::kNoBodyLimit})
        .post("/api/form",
              [this](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
                web::routing::FormOptions options;
                // Kept tiny so that a text field of 17 characters is already too long.
                options.max_field_bytes = 16;
                options.folder = folder_.path();
                auto form = co_await web::routing::read_form(request, options);
                if (!form) co_return std::move(form.error());
                co_return text_reply(describe(*form));
              });
    auto router = builder.build({});
    EXPECT_TRUE(router.has_value());
    server_ = std::make_unique<TestServer>((*router)->service());
  }

  // `headers` is either empty or complete lines, each with its own line break, as it is pasted in
  // front of Content-Length. The length is taken from the body given, so a cut-off JSON text
  // arrives as a complete request with bad content.
  std::string post(std::string_view path, std::string_view headers, std::string_view body) {
    return exchange(server_->port(), fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}"
                                                 "Content-Length: {}\r\n\r\n{}",
                                                 path, headers, body.size(), body));
  }

  // The handlers use the folder and the sink through the fixture, so both are declared before the
  // server and outlive it.
  TempDir folder_;
  CountingSink sink_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RouterBodies, JsonExtractorRefusesWithItsTexts) {
  const std::string json = "Content-Type: application/json\r\n";
  EXPECT_EQ(post("/api/greet", json, R"({"name":"ann"})"), plain_response("200 OK", "hello ann", true));
  EXPECT_EQ(post("/api/greet", "", R"({"name":"ann"})"),
            plain_response("415 Unsupported Media Type", "Expected request with `Content-Type: application/json`", true));
  // The broken JSON still gets 415: the content type is checked before the body is parsed.
  EXPECT_EQ(post("/api/greet", "", "{"),
            plain_response("415 Unsupported Media Type", "Expected request with `Content-Type: application/json`", true));
  EXPECT_EQ(post("/api/greet", json, "{}"),
            plain_response("422 Unprocessable Entity",
                  "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2",
                  true));
  // The status line takes 26 characters, so the first 60 end inside the Content-Type header. That
  // leaves out the length and the parser's own wording, which the expected text does not spell
  // out.
  EXPECT_EQ(post("/api/greet", json, "{").substr(0, 60),
            plain_response("400 Bad Request", "Failed to parse the request body as JSON: ", true).substr(0, 60));
}

TEST_F(RouterBodies, PublicJsonRoutesTakeAtMost64KiB) {
  const std::string json = "Content-Type: application/json\r\n";
  // The JSON around the name takes 11 bytes, 9 before it and 2 after, so the whole body is exactly
  // 65536 bytes. The second body has one more letter, 65537 bytes, and must be refused.
  const std::string padded_name(64 * 1024 - 11, 'a');
  const std::string exact = R"({"name":")" + padded_name + R"("})";
  ASSERT_EQ(exact.size(), 64U * 1024);
  EXPECT_EQ(post("/api/greet", json, exact), plain_response("200 OK", "hello " + padded_name, true));
  const std::string over = R"({"name":")" + padded_name + R"(a"})";
  EXPECT_EQ(post("/api/greet", json, over), plain_response("413 Payload Too Large", kTooLarge, true));
}

TEST_F(RouterBodies, OversizedBodyIsRefusedWithoutBeingRead) {
  // 64 MiB announced against a 1 MiB limit: refused before any byte is read.
  RawClient client(server_->port());
  client.send("POST /api/count HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n");
  std::thread writer = send_body(client, 64 * kMiB, false);
  // The answer announces the close, since the announced body was not consumed and the connection
  // cannot carry another request.
  EXPECT_EQ(client.read_response(), plain_response("413 Payload Too Large", kTooLarge, true));
  // Joined before the client leaves scope, because the writer uses it by reference. It also ends
  // when the server stops taking bytes.
  writer.join();
  EXPECT_EQ(sink_.count, 0U);
}

TEST_F(RouterBodies, OversizedChunkedBodyStopsAtTheLimit) {
  // Without a length the body is counted as it streams: the sink never sees
  // more than the limit, and the rest is never buffered.
  RawClient client(server_->port());
  client.send("POST /api/count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::thread writer = send_body(client, 64 * kMiB, true);
  // Unlike the refusal of an announced length, this one is expected without a Connection: close
  // header.
  EXPECT_EQ(client.read_response(), plain_response("413 Payload Too Large", kTooLarge));
  writer.join();
  EXPECT_LE(sink_.count, kMiB);
  // The lower bound, two slices under 1 MiB, shows that the body really streamed into the sink up
  // to about the limit and was not refused at its start.
  EXPECT_GT(sink_.count, kMiB - 128 * 1024);
}

TEST_F(RouterBodies, BodyWithinTheLimitReachesTheHandler) {
  RawClient client(server_->port());
  client.send("POST /api/count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Sixteen slices make exactly the route's limit, so this also shows that the limit itself is
  // still allowed.
  std::thread writer = send_body(client, kMiB, true);
  EXPECT_EQ(client.read_response(), plain_response("200 OK", std::to_string(kMiB)));
  writer.join();
}

TEST_F(RouterBodies, RouteWithoutLimitStreamsToDisk) {
  RawClient client(server_->port());
  // 8388608 bytes are 8 MiB, eight times what /api/count would accept.
  client.send("POST /api/store HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n");
  std::thread writer = send_body(client, 8 * kMiB, false);
  EXPECT_EQ(client.read_response(), plain_response("200 OK", "8388608 bytes on disk"));
  writer.join();
  // The temporary file went with the request.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(RouterBodies, MultipartFormsArriveFieldsInMemoryFilesOnDisk) {
  const std::string type = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  // One plain field and one file: the file name in the second head is what sends that part to
  // disk, while the first stays text.
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jar\"\r\n"
      "Content-Type: application/java-archive\r\n\r\nPK\x03\x04\r\n--XyZ--\r\n";
  EXPECT_EQ(post("/api/form", type, form), plain_response("200 OK", "[note - hi there][file a.jar PK\x03\x04]", true));
  EXPECT_EQ(post("/api/form", "Content-Type: multipart/form-data\r\n", form),
            plain_response("400 Bad Request", "Invalid `boundary` for `multipart/form-data` request", true));
  // The last 9 bytes are the closing delimiter line, so the body ends with the file part still
  // open.
  EXPECT_EQ(post("/api/form", type, form.substr(0, form.size() - 9)),
            plain_response("400 Bad Request",
                  "Error parsing `multipart/form-data` request", true));
  const std::string long_field =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n0123456789abcdefg\r\n--XyZ--\r\n";
  // The field has 17 characters against a limit of 16. The text equals that of a malformed form;
  // only the status tells them apart.
  EXPECT_EQ(post("/api/form", type, long_field),
            plain_response("413 Payload Too Large",
                  "Error parsing `multipart/form-data` request", true));
}

}  // namespace
}  // namespace dravik::tests

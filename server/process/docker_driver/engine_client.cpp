/*
 * Carries HTTP/1.1 requests to the Docker Engine over its Unix socket, opening one connection for
 * each exchange. The exchanges are coroutines on a loop owned by EngineClient; call and attach
 * block their caller in wait_for until the result arrives, while follow starts its coroutine and
 * returns at once. Each coroutine connects first, which also sets the deadline that its later
 * writes and reads share. A followed log lifts that deadline once the answer's head is accepted,
 * then passes the raw body bytes through a LogStreamDecoder to the receiver.
 */
#include "server/process/docker_driver/engine_client.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <array>
#include <future>
#include <utility>

#include "core/text/case.hpp"
#include "server/process/docker_driver/engine_records.hpp"
#include "server/runtime/io_threads.hpp"

namespace dravik::server::process::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy>;

namespace {

// Makes each asynchronous operation return its error code as the first tuple element instead of
// throwing, so every await here has to look at `ec`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// An answer larger than this is not one the driver reads (inspect answers
// are a few KiB).
constexpr std::uint64_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
// The buffer of this size is a local of a coroutine, so it lives in the coroutine's frame for as
// long as a log is followed.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// How much longer a caller waits than the exchange's own deadline, so the
// exchange reports its time-out itself.
constexpr std::chrono::seconds kCallerGrace{5};
// HTTP/1.1 requires a Host field, though a Unix socket has no host name to put there.
constexpr std::string_view kHostHeader = "docker";
constexpr std::string_view kUserAgent = "Dravik-Server";
// Both types are compared with a lower-cased header value, so they must stay in lower case.
constexpr std::string_view kMultiplexedType = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view kRawType = "application/vnd.docker.raw-stream";

// Drops needless decimals: 120000 ms gives "120" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{:g}", std::chrono::duration<double>(timeout).count());
}

// A time-out has its own sentence and ignores `doing`; other errors are `doing` followed by the
// system's message.
std::string transport_text(const boost::system::error_code& ec, std::string_view doing,
                           std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) {
    return fmt::format("the Docker daemon did not answer within {}s", seconds_text(timeout));
  }
  return fmt::format("{}: {}", doing, ec.message());
}

// Opens a connection to the socket with the exchange's deadline set.
asio::awaitable<std::expected<void, std::string>> connect(Stream& stream, const std::filesystem::path& socket,
                                                          std::chrono::milliseconds timeout) {
  const std::string path = socket.string();
  // The address field needs room for a terminating zero, so a path as long as the field is already
  // too long; with Linux's 108 bytes the longest one is 107. Asio's endpoint would throw for it,
  // and this test turns that into an ordinary error.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(fmt::format("the socket path {} is too long", path));
  }
  // Sets one point in time, not a limit for each step: if connecting takes 20 s of 120 s, the
  // request and its answer have 100 s left.
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(Local::endpoint(path), kAwait);
  if (ec) {
    co_return std::unexpected(
        transport_text(ec, fmt::format("Cannot connect to the Docker daemon at unix://{}", path), timeout));
  }
  co_return std::expected<void, std::string>{};
}

// Builds a request for a connection used once, hence keep_alive(false). prepare_payload comes last
// because it derives the length fields from the body set before it.
http::request<http::string_body> make_request(const EngineRequest& request) {
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
  message.set(http::field::host, kHostHeader);
  message.set(http::field::user_agent, kUserAgent);
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = *request.json_body;
  }
  message.keep_alive(false);
  message.prepare_payload();
  return message;
}

using Parser = http::response_parser<http::string_body>;

// Must run before the first read. A head or body over its limit ends the read with an error
// instead of growing in memory. The body of a followed log is read past the parser, so its bytes
// do not count here.
void limit(Parser& parser) {
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxAnswerBytes);
}

asio::awaitable<std::expected<void, std::string>> send(Stream& stream, const EngineRequest& request,
                                                       std::chrono::milliseconds timeout) {
  // Kept as a local because the write refers to it until the await completes.
  auto message = make_request(request);
  auto [ec, written] = co_await http::async_write(stream, message, kAwait);
  if (ec) co_return std::unexpected(transport_text(ec, "Sending the request to the Docker daemon failed", timeout));
  co_return std::expected<void, std::string>{};
}

// The rest of an error answer, for its message; what cannot be read is left out.
asio::awaitable<std::string> error_text(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  // The outcome of this read is dropped on purpose: a broken or late answer still leaves the
  // status, and whatever part of the body arrived, for the message.
  if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, kAwait);
  co_return engine_error_text(parser.get().result_int(), parser.get().body());
}

// Takes its arguments by value, since it may go on running after the caller has given up waiting.
// An error status is not a failure at this level: it is returned in the answer for the caller to
// judge.
asio::awaitable<std::expected<EngineAnswer, std::string>> exchange(std::filesystem::path socket,
                                                                   EngineRequest request,
                                                                   std::chrono::milliseconds timeout) {
  Stream stream(co_await asio::this_coro::executor);
  if (auto connected = co_await connect(stream, socket, timeout); !connected) {
    co_return std::unexpected(connected.error());
  }
  if (auto sent = co_await send(stream, request, timeout); !sent) co_return std::unexpected(sent.error());
  beast::flat_buffer buffer;
  Parser parser;
  limit(parser);
  auto [ec, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (ec) co_return std::unexpected(transport_text(ec, "Reading the Docker daemon's answer failed", timeout));
  EngineAnswer answer;
  answer.status = parser.get().result_int();
  // The driver takes its version from this field of the /_ping answer; where the field is absent,
  // api_version keeps its initial value.
  if (auto version = parser.get().find("Api-Version"); version != parser.get().end()) {
    answer.api_version = std::string(version->value());
  }
  answer.body = std::move(parser.get().body());
  co_return answer;
}

// Has three stages, and the step in the error tells which one failed: attach covers all up to the
// accepted answer, write covers the bytes, and flush covers closing the sending side.
asio::awaitable<std::expected<void, AttachError>> attach_exchange(std::filesystem::path socket, std::string target,
                                                                  std::string bytes,
                                                                  std::chrono::milliseconds timeout) {
  using Step = AttachError::Step;
  Stream stream(co_await asio::this_coro::executor);
  if (auto connected = co_await connect(stream, socket, timeout); !connected) {
    co_return std::unexpected(AttachError{Step::attach, connected.error()});
  }
  auto message = make_request(EngineRequest{"POST", std::move(target), std::nullopt});
  // Replaces the "close" that make_request put in this field. The upgrade asks the Engine to turn
  // the connection into a plain byte stream.
  message.set(http::field::connection, "Upgrade");
  message.set(http::field::upgrade, "tcp");
  if (auto [ec, written] = co_await http::async_write(stream, message, kAwait); ec) {
    co_return std::unexpected(
        AttachError{Step::attach, transport_text(ec, "Sending the request to the Docker daemon failed", timeout)});
  }
  beast::flat_buffer buffer;
  Parser parser;
  limit(parser);
  // Reads the head only: after it the connection carries the container's stream, and reading a
  // whole answer would wait for that to end.
  if (auto [ec, read] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec) {
    co_return std::unexpected(
        AttachError{Step::attach, transport_text(ec, "Reading the Docker daemon's answer failed", timeout)});
  }
  if (!is_success_status(parser.get().result_int())) {
    auto text = co_await error_text(stream, buffer, parser);
    co_return std::unexpected(AttachError{Step::attach, std::move(text)});
  }
  // The connection is now the container's input; its output is never read.
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
  // Only the time-out needs the shared wording. Other errors go out as the bare message, because
  // with an empty `doing` they would begin with a stray ": ".
  if (ec == beast::error::timeout) co_return std::unexpected(AttachError{Step::write, transport_text(ec, "", timeout)});
  if (ec) co_return std::unexpected(AttachError{Step::write, ec.message()});
  if (written != bytes.size()) {
    co_return std::unexpected(AttachError{Step::write, "the connection accepted no more bytes"});
  }
  // Closing the sending side tells the Engine that no more input follows on this connection. Its
  // error is reported, while that of the full close below is ignored, as the bytes are already
  // handed over by then.
  boost::system::error_code shut;
  stream.socket().shutdown(Local::socket::shutdown_send, shut);
  if (shut) co_return std::unexpected(AttachError{Step::flush, shut.message()});
  stream.socket().close(shut);
  co_return std::expected<void, AttachError>{};
}

// The answer's own content type wins over the tty flag, which only decides when the type is absent
// or neither of the two known ones. Matching the beginning allows parameters after the type, such
// as a charset.
LogFormat log_format(const Parser& parser, bool tty) {
  const auto type = parser.get().find(http::field::content_type);
  if (type != parser.get().end()) {
    const auto value = core::text::ascii_lower(std::string_view(type->value().data(), type->value().size()));
    if (value.starts_with(kMultiplexedType)) return LogFormat::multiplexed;
    if (value.starts_with(kRawType)) return LogFormat::raw;
  }
  return tty ? LogFormat::raw : LogFormat::multiplexed;
}

// Feeds the decoder until the body ends, the receiver goes or reading fails.
asio::awaitable<std::expected<void, std::string>> pump(Stream& stream, beast::flat_buffer& buffer,
                                                       const Parser& parser, LogStreamDecoder& decoder,
                                                       const bool& open) {
  // Body bytes still to come when the answer states a length, and empty for a chunked body or one
  // that lasts until the connection closes. With a length of 10, a first piece of 4 leaves 6; a
  // next piece of 8 is cut to 6, and at 0 the loop ends.
  std::optional<std::uint64_t> left;
  if (auto length = parser.content_length()) left = *length;
  const auto take = [&](std::string_view bytes) -> std::expected<void, std::string> {
    if (left) {
      bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*left, bytes.size())));
      *left -= bytes.size();
    }
    return decoder.feed(bytes);
  };
  // `open` is a reference to the flag that the decoder's line callback clears, so a receiver that
  // leaves while bytes are being fed is noticed before the next read.
  const auto ended = [&] { return !open || decoder.done() || (left && *left == 0); };
  // Reading the head may have pulled in the first body bytes as well. They have to be fed before
  // anything new is read, or the start of the log would be lost. Chunk framing is still in these
  // bytes, which is why the decoder is told whether the body is chunked.
  const auto waiting = buffer.data();
  if (auto fed = take(std::string_view(static_cast<const char*>(waiting.data()), waiting.size())); !fed) {
    co_return fed;
  }
  buffer.consume(buffer.size());
  std::array<char, kReadChunkBytes> chunk;
  while (!ended()) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    // Bytes are used before the error is examined, so data that arrives together with an error is
    // not dropped.
    if (got > 0) {
      if (auto fed = take(std::string_view(chunk.data(), got)); !fed) co_return fed;
    }
    // The Engine closing the connection is the normal end of a log, not a failure. Whether the log
    // stopped in the middle of something is left to the decoder's finish.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(fmt::format("reading the log stream failed: {}", ec.message()));
  }
  co_return std::expected<void, std::string>{};
}

// Nobody waits for this coroutine, so failures are reported through follow.failed, and the catch
// turns exceptions into such a report too. A receiver that has had enough is no failure and ends
// the following silently.
asio::awaitable<void> follow_log(std::filesystem::path socket, std::string target, bool tty,
                                 std::chrono::milliseconds timeout, LogFollow follow) {
  try {
    Stream stream(co_await asio::this_coro::executor);
    if (auto connected = co_await connect(stream, socket, timeout); !connected) {
      follow.failed(connected.error());
      co_return;
    }
    const EngineRequest request{"GET", std::move(target), std::nullopt};
    if (auto sent = co_await send(stream, request, timeout); !sent) {
      follow.failed(sent.error());
      co_return;
    }
    beast::flat_buffer buffer;
    Parser parser;
    limit(parser);
    if (auto [ec, read] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec) {
      follow.failed(transport_text(ec, "Reading the Docker daemon's answer failed", timeout));
      co_return;
    }
    if (!is_success_status(parser.get().result_int())) {
      const std::string text = co_await error_text(stream, buffer, parser);
      follow.failed(text);
      co_return;
    }
    // Following: a server may print nothing for hours.
    stream.expires_never();
    bool open = true;
    LogStreamDecoder decoder(log_format(parser, tty), parser.chunked(), [&](std::string line) {
      // Once the receiver has returned false it is not called again, even if the same piece of
      // data holds more lines.
      if (open && !follow.line(std::move(line))) open = false;
    });
    auto pumped = co_await pump(stream, buffer, parser, decoder, open);
    if (!open) co_return;
    // Runs even when reading failed, so the decoder can settle what it still holds. The reading
    // error is then the one reported. `open` is tested again below because a line delivered here
    // may also be refused.
    auto finished = decoder.finish();
    if (!pumped) {
      follow.failed(pumped.error());
    } else if (!finished && open) {
      follow.failed(finished.error());
    }
  } catch (const std::exception& error) {
    follow.failed(error.what());
  }
}

// Runs `task` on the loop and waits for it; a task that outlives `wait` is
// abandoned to finish on its own.
template <class Result, class MakeError>
Result wait_for(const asio::any_io_executor& executor, asio::awaitable<Result> task, std::chrono::milliseconds wait,
                MakeError make_error) {
  // Shared with the completion handler, which may run after this function has timed out and
  // returned; a local promise would be gone by then.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  // Runs on the loop when the task ends. An exception thrown inside the task becomes an error
  // result, so it does not reach the waiting caller as an exception.
  asio::co_spawn(executor, std::move(task), [promise, make_error](std::exception_ptr error, Result result) {
    if (!error) {
      promise->set_value(std::move(result));
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
      promise->set_value(make_error(thrown.what()));
    }
  });
  // With a 120 s limit the caller waits up to 125 s, so normally the exchange's own time-out
  // arrives first. This must not be called from the loop itself, which would then wait for work
  // that only it can do.
  if (future.wait_for(wait + kCallerGrace) != std::future_status::ready) {
    return make_error(fmt::format("the Docker daemon did not answer within {}s", seconds_text(wait)));
  }
  try {
    // Throws future_error when the handler was destroyed without setting a result, as happens if
    // the loop goes away with the task unfinished.
    return future.get();
  } catch (const std::future_error&) {
    return make_error("the Docker client was shut down");
  }
}

}  // namespace

// Besides the 2xx range, 304 is the Engine's answer when a container is already in the state asked
// for, and 101 is the accepted upgrade of an attach.
bool is_success_status(unsigned status) { return (status >= 200 && status <= 299) || status == 304 || status == 101; }

struct EngineClient::Loop {
  // Must be declared before `executor`, whose initial value is taken from it.
  runtime::IoThreads threads{1};
  asio::any_io_executor executor = threads.next();
};

EngineClient::EngineClient(std::filesystem::path socket) : socket_(std::move(socket)), loop_(std::make_unique<Loop>()) {
  loop_->threads.start();
}

// Stops the threads while the Loop still exists; its members are destroyed only after this body.
EngineClient::~EngineClient() { loop_->threads.stop(); }

std::expected<EngineAnswer, std::string> EngineClient::call(EngineRequest request, std::chrono::milliseconds timeout) {
  using Result = std::expected<EngineAnswer, std::string>;
  return wait_for<Result>(loop_->executor, exchange(socket_, std::move(request), timeout), timeout,
                          [](std::string text) { return Result(std::unexpected(std::move(text))); });
}

// A time-out or shutdown noticed by the waiting side is reported with the attach step, whatever
// the exchange was doing, so that step alone does not prove that no bytes were written.
std::expected<void, AttachError> EngineClient::attach(std::string target, std::string bytes,
                                                      std::chrono::milliseconds timeout) {
  using Result = std::expected<void, AttachError>;
  return wait_for<Result>(loop_->executor, attach_exchange(socket_, std::move(target), std::move(bytes), timeout),
                          timeout, [](std::string text) {
                            return Result(std::unexpected(AttachError{AttachError::Step::attach, std::move(text)}));
                          });
}

// The callbacks in `follow` run on the client's loop. They must not use call or attach of the same
// client, which block until that loop has done the work. `timeout` covers only the time until the
// answer's head has been read.
void EngineClient::follow(std::string target, bool tty, std::chrono::milliseconds timeout, LogFollow follow) {
  asio::co_spawn(loop_->executor, follow_log(socket_, std::move(target), tty, timeout, std::move(follow)),
                 asio::detached);
}

}  // namespace dravik::server::process::docker

#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace dravik::server::web::http {

// Why a request body could not be read further.
struct BodyError {
  enum class Kind {
    TooLarge,   // more bytes than the route allows
    Malformed,  // broken chunked framing and the like
    Failed,     // the connection failed or went silent
  };
  Kind kind;
  std::string message;
};

// The body of one request, read as it arrives: nothing is buffered beyond
// what the caller asks for, so a body costs the caller's buffer, not its size.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads up to `buffer.size()` bytes into `buffer`; 0 means the body ended.
  virtual boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> buffer) = 0;
  // The Content-Length the client announced; nothing for a chunked body.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
  // True once every byte of the body has been read (or there was none).
  virtual bool finished() const = 0;
};

// A body of no bytes, for requests that carry none and for tests.
class EmptyBody final : public BodyReader {
 public:
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char>) override;
  std::optional<std::uint64_t> announced_length() const override { return 0; }
  bool finished() const override { return true; }
};

// Passes at most `limit` bytes of another body through; the first byte beyond
// fails with TooLarge. A Content-Length above the limit fails at the first
// read, before anything is read from the connection.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(BodyReader& inner, std::optional<std::uint64_t> limit) : inner_(inner), limit_(limit) {}

  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> buffer) override;
  std::optional<std::uint64_t> announced_length() const override { return inner_.announced_length(); }
  bool finished() const override { return inner_.finished(); }

  // Nothing when the route has no limit.
  std::optional<std::uint64_t> limit() const { return limit_; }
  std::uint64_t bytes_read() const { return read_; }

 private:
  BodyReader& inner_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
};

// The sentence of a TooLarge failure.
inline constexpr const char* kBodyLimitExceeded = "length limit exceeded";

}  // namespace dravik::server::web::http

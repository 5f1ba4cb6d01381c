#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::core::net {

// Where a response body goes, with the caller's size cap. A redirect's body
// is dropped by restart() before the next response arrives.
class BodySink {
 public:
  enum class Failure { None, TooLarge, StoreFailed };

  explicit BodySink(std::uint64_t cap) : cap_(cap) {}
  virtual ~BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // False stops the transfer; failure() says why.
  bool accept(std::string_view bytes);
  // Forgets the body so far, for a new response.
  bool restart();

  Failure failure() const { return failure_; }
  std::uint64_t cap() const { return cap_; }
  std::uint64_t received() const { return received_; }
  // Why storing failed, for Failure::StoreFailed.
  const std::string& store_error() const { return store_error_; }

 protected:
  virtual bool store(std::string_view bytes) = 0;
  virtual bool clear() = 0;
  void set_store_error(std::string error) { store_error_ = std::move(error); }

 private:
  const std::uint64_t cap_;
  std::uint64_t received_ = 0;
  Failure failure_ = Failure::None;
  std::string store_error_;
};

// Keeps the body in memory.
class MemoryBodySink final : public BodySink {
 public:
  using BodySink::BodySink;
  std::string take() { return std::move(body_); }

 protected:
  bool store(std::string_view bytes) override;
  bool clear() override;

 private:
  std::string body_;
};

}  // namespace dravik::core::net

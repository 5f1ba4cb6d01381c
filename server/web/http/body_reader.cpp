#include "server/web/http/body_reader.hpp"

#include <algorithm>

namespace dravik::server::web::http {

boost::asio::awaitable<std::expected<std::size_t, BodyError>> EmptyBody::read_some(std::span<char>) {
  co_return std::size_t{0};
}

boost::asio::awaitable<std::expected<std::size_t, BodyError>> LimitedBody::read_some(std::span<char> buffer) {
  if (!limit_) co_return co_await inner_.read_some(buffer);
  const auto announced = inner_.announced_length();
  if (announced && *announced > *limit_) {
    co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, kBodyLimitExceeded});
  }
  // One byte past the limit is asked for, so a body of exactly the limit
  // passes and a longer one is caught without reading further.
  const std::uint64_t room = *limit_ - read_ + 1;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
  auto got = co_await inner_.read_some(buffer.first(wanted));
  if (!got) co_return got;
  read_ += *got;
  if (read_ > *limit_) co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, kBodyLimitExceeded});
  co_return got;
}

}  // namespace dravik::server::web::http

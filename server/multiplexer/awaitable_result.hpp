#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::server::multiplexer {

// Awaited operations hand their error back as a value: a peer going away is
// routine on a game port, never an exception.
inline constexpr auto kAwaitResult = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace dravik::server::multiplexer

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dravik::server::multiplexer {

// 8 KiB each way: enough for the game's bursts, small enough for a thousand relays.
inline constexpr std::size_t kRelayBufferBytes = 8 * 1024;
// A direction that has moved this much goes on through a kernel pipe;
// status pings and quiet relays never cost the two descriptors.
inline constexpr std::uint64_t kSpliceAfterBytes = 64 * 1024;

// What both directions of one relay share; everything runs on the client's strand.
struct RelayState {
  RelayState(boost::asio::ip::tcp::socket& from_client, boost::asio::ip::tcp::socket& to_backend)
      : client(from_client), backend(to_backend) {}

  boost::asio::ip::tcp::socket& client;
  boost::asio::ip::tcp::socket& backend;
  boost::system::error_code failure;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Keeps the first failure and ends both directions.
  void fail(const boost::system::error_code& code);
};

// One direction, byte for byte, on non-blocking sockets: at its end of
// stream the other side's sending half is shut; a failure ends the relay.
boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                  RelayState& state);

}  // namespace dravik::server::multiplexer

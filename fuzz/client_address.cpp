// The relay header on any value: only a loopback peer's header is read, the
// answer is the peer or the one address the header names, that address
// reads back from its own text, and letter case changes nothing. Input: a
// byte picking the peer, then the header value (absent when the byte is odd).

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/net/client_address.hpp"

namespace net = dravik::server::net;
namespace ip = boost::asio::ip;
using dravik::fuzz::ascii_upper;
using dravik::fuzz::check;

namespace {

constexpr std::array<std::string_view, 6> kPeers{"127.0.0.1", "::1",          "10.0.0.7",
                                                 "127.9.8.7", "::ffff:127.0.0.1", "2001:db8::5"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string_view value = dravik::fuzz::as_text(data + 1, size - 1);
  const std::optional<std::string_view> header =
      (pick & 1) ? std::nullopt : std::optional<std::string_view>(value);
  const std::optional<ip::address> peer =
      (pick >> 1) % (kPeers.size() + 1) == kPeers.size()
          ? std::nullopt
          : std::optional(ip::make_address(std::string(kPeers[(pick >> 1) % (kPeers.size() + 1)])));

  const ip::address client = net::client_address(peer, header);
  if (!peer) {
    check(client == ip::address_v4::loopback(), "a request without a peer is local");
    return 0;
  }
  if (!net::is_loopback_peer(*peer) || !header) {
    check(client == *peer, "only a loopback peer's header is read");
    return 0;
  }
  const std::string text = net::address_text(client);
  check(ip::make_address(text) == client, "an address reads back from its own text");
  check(net::client_address(peer, ascii_upper(*header)) == client, "letter case changes nothing");
  if (client == *peer) return 0;

  check(std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 32 && c <= 126); }),
        "a named address comes from visible text");
  check(header->find_first_of(",%[]/") == std::string_view::npos,
        "a named address is one address, without list, zone, brackets or prefix");
  check(net::client_address(peer, text) == client, "the named address, written out, names itself");
  check(net::client_address(peer, " \t" + text + "\t ") == client, "blanks around the address change nothing");
  return 0;
}

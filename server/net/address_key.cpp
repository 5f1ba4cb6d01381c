/*
 * Reduces the text of a client address to one counting key by parsing it, masking it and printing
 * it again, so different spellings of one IPv6 network share a key.
 */
#include "server/net/address_key.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace dravik::server::net {

namespace {

constexpr std::size_t kPrefixBytes = 8;  // /64
constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string address_key(std::string_view address) {
  // inet_pton wants a terminated string; anything longer is no address.
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  // The zero-filled array holds 47 bytes, so up to 46 characters fit and still leave a terminator.
  if (address.empty() || address.size() >= text.size()) return std::string(address);
  std::ranges::copy(address, text.begin());
  in_addr v4{};
  if (::inet_pton(AF_INET, text.data(), &v4) == 1) return std::string(address);
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.data(), v6.data()) != 1) return std::string(address);
  std::array<char, INET6_ADDRSTRLEN> shown{};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    if (!::inet_ntop(AF_INET, v6.data() + kMappedPrefix.size(), shown.data(), shown.size())) return std::string(address);
    return shown.data();
  }
  std::fill(v6.begin() + kPrefixBytes, v6.end(), 0);
  if (!::inet_ntop(AF_INET6, v6.data(), shown.data(), shown.size())) return std::string(address);
  return std::string(shown.data()) + "/64";
}

}  // namespace dravik::server::net

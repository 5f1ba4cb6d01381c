#pragma once

#include <string>
#include <string_view>

namespace dravik::server::net {

// The key under which a client address is counted and rate-limited: IPv4 as
// is, an IPv4-mapped IPv6 address as its IPv4, any other IPv6 address by its
// /64 ("2001:db8:1:2::/64"), since one host is handed a whole /64 and picks
// from it at will. Text that is no address comes back unchanged.
std::string address_key(std::string_view address);

}  // namespace dravik::server::net

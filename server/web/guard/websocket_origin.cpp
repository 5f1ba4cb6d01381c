#include "server/web/guard/websocket_origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text/case.hpp"

namespace dravik::server::web::guard {
namespace {

constexpr std::array<std::string_view, 3> kDesktopOrigins = {"tauri://localhost", "http://tauri.localhost", "null"};
constexpr std::string_view kDesktopScheme = "tauri://";
constexpr std::array<std::int32_t, 2> kStandardPorts = {80, 443};
constexpr std::uint16_t kMaxPort = 65535;

bool is_header_text(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// An unsigned 8-bit decimal number, as a strict integer parse reads one
// ("+" sign and leading zeros allowed).
std::optional<unsigned> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

bool is_private_172(std::string_view host) {
  if (!host.starts_with("172.")) return false;
  host.remove_prefix(4);
  const auto second = parse_u8(host.substr(0, host.find('.')));
  return second && *second >= 16 && *second <= 31;
}

// One part of an IPv4 host as the WHATWG URL standard reads it: "0x" hex,
// a leading "0" octal, else decimal; empty is refused.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether a browser reads the host as an IPv4 address: its last part is a number.
bool ends_in_number(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.back().empty()) return false;
  if (parts.back().find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(parts.back()).has_value();
}

// The dotted-decimal form of an IPv4 host written with fewer parts, octal
// or hex parts (127.1, 0x7f.0.0.1, 172.016.0.1); none when it is no address.
std::optional<std::string> whatwg_ipv4(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const unsigned free_bytes = 5 - static_cast<unsigned>(numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

struct HostAndPort {
  std::string host;  // percent-decoded
  std::string port;  // empty when none is written
};

// The host and port as written in the authority. Boost.URL 1.81 reads a
// host that begins with a dotted quad ("1.2.3.4.5", "10.0.0.1.example") as
// that address and the rest as a path, so the text is split here.
std::optional<HostAndPort> written_host_and_port(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return HostAndPort{url.host(), std::string(url.port())};
  const std::string_view text = url.buffer();
  const auto start = text.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(start + 2, text.find_first_of("/?#", start + 2) - (start + 2));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto colon = authority.rfind(':');
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  auto host = boost::urls::make_pct_string_view(authority.substr(0, colon));
  if (!host) return std::nullopt;
  return HostAndPort{host->decode(), std::string(port)};
}

// The host as a browser serialises it, with the port as written; none when
// a browser would refuse the URL.
std::optional<HostAndPort> browser_host(const boost::urls::url_view& url) {
  auto written = written_host_and_port(url);
  if (!written) return std::nullopt;
  written->host = core::text::ascii_lower(written->host);
  if (url.host_type() == boost::urls::host_type::ipv6 || !is_special_scheme(url.scheme())) return written;
  if (!ends_in_number(written->host)) return written;
  auto address = whatwg_ipv4(written->host);
  if (!address) return std::nullopt;
  written->host = std::move(*address);
  return written;
}

bool is_local_host(const boost::urls::url_view& url, const std::string& host) {
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
  return host == "localhost" || host == "127.0.0.1" || host.starts_with("10.") || host.starts_with("192.168.") ||
         is_private_172(host);
}

}  // namespace

bool websocket_origin_allowed(std::optional<std::string_view> origin, PanelPorts ports) {
  if (!origin || !is_header_text(*origin)) return true;
  const std::string value = core::text::ascii_lower(trim_ascii(*origin));
  if (value.empty()) return true;
  for (std::string_view desktop : kDesktopOrigins) {
    if (value == desktop) return true;
  }
  if (value.starts_with(kDesktopScheme)) return true;

  auto parsed = boost::urls::parse_uri(value);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  const auto host = browser_host(*parsed);
  if (!host || host->host.empty()) return false;
  const std::string_view port_text = host->port;
  if (port_text.empty()) return true;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > kMaxPort) return false;
  const auto number = static_cast<std::int32_t>(port);
  if (number == ports.web_port || number == ports.public_port) return true;
  for (const std::int32_t standard : kStandardPorts) {
    if (number == standard) return true;
  }
  return is_local_host(*parsed, host->host);
}

}  // namespace dravik::server::web::guard

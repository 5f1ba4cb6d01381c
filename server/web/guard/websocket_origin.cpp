#include "server/web/guard/websocket_origin.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <string>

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

bool is_local_host(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
  const std::string host = url.host();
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
  const std::string_view port_text = parsed->port();
  if (port_text.empty()) return true;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > kMaxPort) return false;
  const auto number = static_cast<std::int32_t>(port);
  if (number == ports.web_port || number == ports.public_port) return true;
  for (const std::int32_t standard : kStandardPorts) {
    if (number == standard) return true;
  }
  return is_local_host(*parsed);
}

}  // namespace dravik::server::web::guard

/*
 * Reads the Host header for launcher routes, giving nothing when it is absent or holds a byte
 * other than a tab or 0x20 to 0x7E.
 */
#include "server/web/controllers/launcher/launcher_host.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::http;

std::optional<std::string> launcher_host(const Request& request) {
  const auto found = request.find(boost::beast::http::field::host);
  if (found == request.end()) return std::nullopt;
  const std::string_view value(found->value().data(), found->value().size());
  const bool printable = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  // An empty header passes the check, so it yields an empty string, not nothing.
  if (!printable) return std::nullopt;
  return std::string(value);
}

}  // namespace dravik::server::web::controllers::launcher

/*
 * Builds the three kinds of platform error and turns them into one line of text. The factories
 * fill kind, status and detail together, and text picks its sentence by kind alone.
 */
#include "core/api/platform_error.hpp"

#include <fmt/format.h>

namespace dravik::core::api {
namespace {

constexpr std::string_view kTransportText = "HTTP request failed: {}";
constexpr std::string_view kStatusText = "API returned HTTP {}: {}";
constexpr std::string_view kDecodeText = "failed to decode API response: {}";

}  // namespace

PlatformApiError PlatformApiError::transport(std::string message) {
  return {Kind::Transport, 0, std::move(message)};
}

PlatformApiError PlatformApiError::transport(const net::HttpError& error) { return transport(error.message); }

// The body is kept whole as the detail, so text shows all of it: 404 with "gone" reads "API
// returned HTTP 404: gone".
PlatformApiError PlatformApiError::status_error(std::uint16_t status, std::string body) {
  return {Kind::Status, status, std::move(body)};
}

PlatformApiError PlatformApiError::decode(std::string message) { return {Kind::Decode, 0, std::move(message)}; }

std::string PlatformApiError::text() const {
  switch (kind) {
    case Kind::Transport:
      return fmt::format(kTransportText, detail);
    case Kind::Status:
      return fmt::format(kStatusText, status, detail);
    case Kind::Decode:
      return fmt::format(kDecodeText, detail);
  }
  // Reached only when kind holds a value outside the enumerators; the function must still return
  // something.
  return detail;
}

}  // namespace dravik::core::api

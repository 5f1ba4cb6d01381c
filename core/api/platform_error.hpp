#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/net/http_error.hpp"

namespace dravik::core::api {

// The error of every platform call, shown to the user as one line.
struct PlatformApiError {
  enum class Kind { Transport, Status, Decode };

  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Status
  std::string detail;        // Transport: the HTTP client's message; Status: the body; Decode: the reader's message

  static PlatformApiError transport(std::string message);
  static PlatformApiError transport(const net::HttpError& error);
  static PlatformApiError status_error(std::uint16_t status, std::string body);
  static PlatformApiError decode(std::string message);

  // "HTTP request failed: …", "API returned HTTP 404: …", "failed to decode API response: …"
  std::string text() const;
};

template <class T>
using PlatformResult = std::expected<T, PlatformApiError>;

}  // namespace dravik::core::api

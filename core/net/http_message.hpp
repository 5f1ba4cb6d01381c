#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_options.hpp"

namespace dravik::core::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name);

struct HttpRequest {
  // Every member has a default so designated initialisers may name only some.
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
  TrustPolicy trust = TrustPolicy::Any;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers{};
  std::string body{};
  std::string url{};  // where the response came from, after redirects

  // "404 Not Found"; see status_text().
  std::string status_text() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct DownloadResult {
  std::uint64_t bytes = 0;
  std::string url;  // where the file came from, after redirects
};

}  // namespace dravik::core::net

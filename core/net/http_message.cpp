/*
 * Looks up headers by name and formats a response's status.
 */
#include "core/net/http_message.hpp"

#include <algorithm>

#include "core/net/status_text.hpp"

namespace dravik::core::net {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (std::ranges::equal(header.name, name, {}, lower, lower)) {
      // A view into the caller's vector, valid only while that header stays unchanged.
      return header.value;
    }
  }
  return std::nullopt;
}

// Qualified because the member's name hides the free function.
std::string HttpResponse::status_text() const { return net::status_text(status); }

}  // namespace dravik::core::net

/*
 * Turns an HTTP status number into text such as "404 Not Found" through a binary search of a
 * constant table. canonical_reason() reports a code the table lacks as nullopt, while
 * status_text() puts a fixed placeholder there, so every integer gives a string.
 */
#include "core/net/status_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace dravik::core::net {
namespace {

constexpr std::string_view kUnknownReason = "<unknown status code>";

// The phrases view string literals, so what canonical_reason() returns stays valid for the whole
// run of the program.
struct Reason {
  int status;
  std::string_view phrase;
};

// Sorted by code.
constexpr std::array kReasons{
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{202, "Accepted"},
    Reason{203, "Non Authoritative Information"},
    Reason{204, "No Content"},
    Reason{205, "Reset Content"},
    Reason{206, "Partial Content"},
    Reason{207, "Multi-Status"},
    Reason{208, "Already Reported"},
    Reason{226, "IM Used"},
    Reason{300, "Multiple Choices"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{305, "Use Proxy"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{409, "Conflict"},
    Reason{410, "Gone"},
    Reason{411, "Length Required"},
    Reason{412, "Precondition Failed"},
    Reason{413, "Payload Too Large"},
    Reason{414, "URI Too Long"},
    Reason{415, "Unsupported Media Type"},
    Reason{416, "Range Not Satisfiable"},
    Reason{417, "Expectation Failed"},
    Reason{418, "I'm a teapot"},
    Reason{421, "Misdirected Request"},
    Reason{422, "Unprocessable Entity"},
    Reason{423, "Locked"},
    Reason{424, "Failed Dependency"},
    Reason{426, "Upgrade Required"},
    Reason{428, "Precondition Required"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{451, "Unavailable For Legal Reasons"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
    Reason{506, "Variant Also Negotiates"},
    Reason{507, "Insufficient Storage"},
    Reason{508, "Loop Detected"},
    Reason{510, "Not Extended"},
    Reason{511, "Network Authentication Required"},
};

// The binary search needs ascending codes; an entry added out of place stops the build here
// instead of making lookups miss. Equal neighbours would pass this check, and lookups would then
// find the first of them.
static_assert(std::ranges::is_sorted(kReasons, {}, &Reason::status));

}  // namespace

std::optional<std::string_view> canonical_reason(int status) {
  // Finds the first entry whose code is not below the argument: 306 lands on 307 and 600 on end().
  // So end() is ruled out before the entry is read, and the code is then compared for an exact
  // match.
  const auto found = std::ranges::lower_bound(kReasons, status, {}, &Reason::status);
  if (found == kReasons.end() || found->status != status) {
    return std::nullopt;
  }
  return found->phrase;
}

std::string status_text(int status) {
  // The number is printed even when it has no phrase: 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", status, canonical_reason(status).value_or(kUnknownReason));
}

}  // namespace dravik::core::net

/*
 * Writes a response's status line and header fields as the text that is sent ahead of the body,
 * which it leaves out.
 */
#include "server/web/http/response_head.hpp"

#include <fmt/format.h>

namespace dravik::server::web::http {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFieldSeparator = ": ";
// Status line, a few short fields: one allocation for most answers.
constexpr std::size_t kTypicalHeadBytes = 128;
}  // namespace

std::string response_head(const Response& response) {
  std::string head;
  head.reserve(kTypicalHeadBytes);
  const unsigned version = response.version();
  const auto reason = response.reason();
  // Beast stores the version as ten times the major number plus the minor, so 11 is written as
  // HTTP/1.1.
  fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {:03} ", version / 10, version % 10, response.result_int());
  head.append(reason.data(), reason.size());
  head += kLineEnd;
  for (const auto& field : response) {
    const auto name = field.name_string();
    const auto value = field.value();
    head.append(name.data(), name.size());
    head += kFieldSeparator;
    head.append(value.data(), value.size());
    head += kLineEnd;
  }
  // This empty line ends the head, even when there are no fields.
  head += kLineEnd;
  return head;
}

}  // namespace dravik::server::web::http

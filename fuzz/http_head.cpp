// The head rewrite for the admin listener: the real-address line is the only
// one and the last before the end of the head, whatever lines the client sent,
// and the bytes after the head pass unchanged.

#include "core/text/case.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/multiplexer/http_head.hpp"

namespace mux = dravik::server::multiplexer;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  const auto rewritten = mux::rewrite_http_head(text, "203.0.113.9");
  const auto end = mux::find_head_end(text);
  check(rewritten.has_value() == end.has_value(), "a whole head is always rewritten");
  if (!rewritten) return 0;
  const auto out_end = mux::find_head_end(*rewritten);
  check(out_end.has_value(), "the rewritten head ends");
  const std::string_view head = std::string_view(*rewritten).substr(0, *out_end);
  const bool upgrade = mux::is_websocket_upgrade(text.substr(0, *end));
  const std::string tail = upgrade ? "\r\nX-Dravik-Real-IP: 203.0.113.9\r\n\r\n"
                                   : "\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: close\r\n\r\n";
  check(head.ends_with(tail), "the added lines end the head");
  const auto lowered = dravik::core::text::ascii_lower(head);
  check(lowered.find("\nx-dravik-real-ip:") == lowered.rfind("\nx-dravik-real-ip:"), "one real-address line");
  check(std::string_view(*rewritten).substr(*out_end) == text.substr(*end), "the rest passes unchanged");
  return 0;
}

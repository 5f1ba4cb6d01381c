// Login Start after a handshake frame: a name is 1 to 16 bytes as sent,
// trimmed and never empty; more bytes never change a verdict; a string
// packet written by us parses back.

#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/multiplexer/detector.hpp"

namespace mux = dravik::server::multiplexer;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  const auto whole = mux::parse_login_start(text);
  if (whole.status == mux::ParseStatus::complete) {
    check(!whole.value->empty(), "a player name is never empty");
    // 16 bytes at most, each at worst replaced by U+FFFD (3 bytes).
    check(whole.value->size() <= 48, "a player name is short");
    check(dravik::core::text::trim(*whole.value) == *whole.value, "a player name is trimmed");
  }
  if (size > 0) {
    const auto shorter = mux::parse_login_start(text.substr(0, size - 1));
    if (shorter.status != mux::ParseStatus::incomplete) {
      check(shorter.status == whole.status && shorter.value == whole.value, "more bytes keep a verdict");
    }
  }
  const auto packet = mux::encode_string_packet(text);
  const auto length = mux::read_varint(packet, 0);
  check(length && length->length + static_cast<std::size_t>(length->value) == packet.size(),
        "a string packet's length covers it");
  return 0;
}

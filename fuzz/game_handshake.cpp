// VarInts and game handshakes: lengths stay in bounds, written VarInts read
// back, and more bytes never change a verdict already reached.

#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/multiplexer/detector.hpp"

namespace mux = dravik::server::multiplexer;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (auto varint = mux::read_varint(text, 0)) {
    // Seven bits a byte means a 32-bit value needs at most five.
    check(varint->length >= 1 && varint->length <= 5 && varint->length <= size, "a VarInt takes 1 to 5 bytes");
    std::string written;
    mux::put_varint(written, static_cast<std::uint32_t>(varint->value));
    // The length is compared with what was written, not with the input's, so a padded form such as
    // 80 00 for 0 may come back shorter.
    auto again = mux::read_varint(written, 0);
    check(again && again->value == varint->value && again->length == written.size(), "a written VarInt reads back");
  }

  const auto whole = mux::parse_handshake(text);
  if (whole.status == mux::ParseStatus::complete) {
    const auto& address = whole.value->server_address;
    check(!address.empty(), "a handshake address is never empty");
    check(dravik::core::text::trim(address) == address, "a handshake address is trimmed");
  }
  // The same input less its last byte stands for an earlier arrival; an empty input has none, and
  // size - 1 would wrap.
  if (size > 0) {
    const auto shorter = mux::parse_handshake(text.substr(0, size - 1));
    // Incomplete is the one status that may still change. The status is compared first, so a
    // mismatch stops the run before whole.value is read.
    if (shorter.status != mux::ParseStatus::incomplete) {
      check(shorter.status == whole.status, "more bytes keep a verdict");
      if (shorter.value) {
        check(shorter.value->server_address == whole.value->server_address &&
                  shorter.value->next_state == whole.value->next_state,
              "more bytes keep the handshake");
      }
    }
  }
  if (mux::is_http_request_start(text)) check(!mux::may_become_http_request(text), "HTTP is decided once");
  return 0;
}

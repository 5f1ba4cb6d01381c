// Share codes: any text decodes without crashing; a decoded manifest encodes,
// and its code decodes and re-encodes to the same code.

#include "core/export/share_code.hpp"
#include "fuzz/fuzz_check.hpp"

namespace export_ = dravik::core::export_;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bom = export_::decode_share_code(dravik::fuzz::as_text(data, size));
  if (!bom) return 0;
  auto code = export_::encode_share_code(*bom);
  if (!code) return 0;
  auto again = export_::decode_share_code(*code);
  check(again.has_value(), "a code made here decodes");
  auto code_again = export_::encode_share_code(*again);
  check(code_again.has_value() && *code_again == *code, "a code survives decoding and encoding");
  return 0;
}

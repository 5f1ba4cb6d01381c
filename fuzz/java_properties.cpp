// The Java-rules properties reader: whatever it accepts, written back with
// every character escaped, reads back as the same keys and values; whatever
// it refuses names a line of the input.

#include <string>

#include "core/model/java_properties.hpp"
#include "fuzz/fuzz_check.hpp"

namespace model = dravik::core::model;
using dravik::fuzz::check;

namespace {

// Decodes the reader's UTF-8 (always well formed: lone surrogates come out
// as U+FFFD) into code points.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    check(length > 0 && i + length <= text.size(), "the reader writes well-formed UTF-8");
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      check((next & 0xC0) == 0x80, "the reader writes well-formed UTF-8");
      cp = (cp << 6) | (next & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

void append_unit(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Every character as a \uXXXX escape (UTF-16 units), so no separator,
// blank or comment sign inside a key or value can be misread.
std::string escape_all(std::string_view text) {
  std::string out;
  for (const char32_t cp : decode_utf8(text)) {
    if (cp >= 0x10000) {
      append_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_unit(out, static_cast<unsigned>(cp));
    }
  }
  return out;
}

std::size_t count_physical_lines(std::string_view text) {
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dravik::fuzz::as_text(data, size);
  const auto loaded = model::load_java_properties(text);
  if (!loaded) {
    check(loaded.error().line >= 1 && loaded.error().line <= count_physical_lines(text),
          "a refusal names a line of the file");
    check(!loaded.error().message.empty(), "a refusal says why");
    return 0;
  }
  std::string written;
  for (const auto& [key, value] : *loaded) written += escape_all(key) + "=" + escape_all(value) + "\n";
  const auto reread = model::load_java_properties(written);
  check(reread.has_value(), "escaped properties load");
  check(*reread == *loaded, "escaped properties read back the same");
  return 0;
}

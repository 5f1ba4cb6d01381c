// Snapshot names and the mod and pack file names taken from requests: any
// text is handled, and what the sanitisers give is one safe component.

#include <algorithm>

#include "core/export/filenames.hpp"
#include "core/export/snapshot_names.hpp"
#include "fuzz/fuzz_check.hpp"

namespace export_ = dravik::core::export_;
using dravik::fuzz::check;

namespace {

// Spelled-out ASCII ranges keep the answer free of the locale, and any byte from 0x80 up fails, as
// do slashes and spaces.
bool is_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A refusal passes, since only a returned name has rules to keep. `ending` must be given in lower
// case, because only the name's side is folded.
void check_sanitised(const std::expected<std::string, std::string>& name, std::string_view ending) {
  if (!name) return;
  check(std::ranges::all_of(*name, is_safe_char), "a sanitised name holds only safe characters");
  // A name shorter than its ending gives an empty tail, which fails the comparison below; without
  // the test the subtraction would wrap.
  const std::string tail = name->size() >= ending.size() ? name->substr(name->size() - ending.size()) : "";
  // Setting bit 0x20 lowers a letter, so 'J' (0x4A) becomes 'j' (0x6A), while '.' (0x2E) already
  // has the bit and stays.
  check(std::ranges::equal(tail, ending, [](char a, char b) { return (a | 0x20) == b; }),
        "a sanitised name has its ending, in any case");
  check(*name != "." && *name != "..", "a sanitised name is no dot component");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  check_sanitised(export_::sanitize_mod_filename(text), ".jar");
  check_sanitised(export_::sanitize_pack_filename(text), ".zip");

  const std::string label = export_::sanitize_snapshot_label(text);
  check(label.find_first_of("/\\") == std::string::npos && label.find('\0') == std::string::npos,
        "a sanitised label holds no separator");
  // A fixed time lets the parsed name be compared exactly, whatever the label holds.
  const std::string file = export_::snapshot_file_name(1700000000000, label);
  check(export_::is_plain_snapshot_name(file), "a snapshot file name is a plain snapshot name");
  const auto parts = export_::parse_snapshot_name(file);
  check(parts.created_at == 1700000000000, "a snapshot file name keeps its time");

  if (export_::is_plain_snapshot_name(text)) {
    check(text.find_first_of("/\\") == std::string_view::npos && text.find('\0') == std::string_view::npos &&
              text.ends_with(".json"),
          "a plain snapshot name is one component ending in .json");
  }
  (void)export_::parse_snapshot_name(text);
  return 0;
}

// Audit fields from outside (console commands, names, origins): whatever the
// bytes, the field written stays within its cap, cannot start a line or
// close its bracket, and a cut one is a whole escaped prefix plus the note.

#include <fmt/format.h>

#include <algorithm>

#include "fuzz/fuzz_check.hpp"
#include "server/audit/audit_log.hpp"

namespace audit = dravik::server::audit;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto field = dravik::fuzz::as_text(data, size);
  const std::string shown = audit::shown_audit_field(field);
  check(shown.size() <= audit::kAuditFieldBytes, "a field stays within its cap");
  check(std::ranges::none_of(shown, [](char c) { return c == '\n' || c == '\r' || c == '[' || c == ']'; }),
        "no line break or bracket is written");
  const std::string whole = audit::escape_audit_field(field);
  if (whole.size() <= audit::kAuditFieldBytes) {
    check(shown == whole, "a field that fits is written whole");
    return 0;
  }
  const std::string note = fmt::format(" ... (cut from {} bytes)", field.size());
  check(shown.ends_with(note), "a cut field notes its length");
  const std::string_view body = std::string_view(shown).substr(0, shown.size() - note.size());
  check(std::string_view(whole).starts_with(body), "a cut field is a prefix of the escaped field");
  return 0;
}

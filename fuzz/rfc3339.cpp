// RFC 3339 time stamps: any text is read without crashing, and a time read
// is written and read back to the same instant.

#include "core/time/rfc3339.hpp"
#include "fuzz/fuzz_check.hpp"

namespace time_ = dravik::core::time;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto time = time_::parse_rfc3339(dravik::fuzz::as_text(data, size));
  if (!time) return 0;
  for (const auto format : {time_::SecondsFormat::nanos, time_::SecondsFormat::auto_si}) {
    auto offset = time_::parse_rfc3339(time_::format_rfc3339(*time, format));
    check(offset.has_value() && *offset == *time, "a time survives its +00:00 form");
    auto zulu = time_::parse_rfc3339(time_::format_rfc3339_z(*time, format));
    check(zulu.has_value() && *zulu == *time, "a time survives its Z form");
  }
  return 0;
}

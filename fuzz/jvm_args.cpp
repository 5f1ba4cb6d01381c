// JVM argument checks: any text is judged without crashing, and arguments
// the check returns pass it again unchanged. Input: eight bytes of host
// memory, then the arguments.

#include <cstring>

#include "core/model/jvm_args.hpp"
#include "fuzz/fuzz_check.hpp"

namespace model = dravik::core::model;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t host_total = 0;
  if (size >= sizeof host_total) {
    std::memcpy(&host_total, data, sizeof host_total);
    data += sizeof host_total;
    size -= sizeof host_total;
  }
  const auto text = dravik::fuzz::as_text(data, size);
  (void)model::requested_heap_bytes(text);
  (void)model::check_heap_request(text, host_total);
  if (auto kept = model::sanitize_java_args(text, host_total)) {
    // Text of only dropped characters is stored empty, which launches with the defaults.
    auto again = model::sanitize_java_args(*kept, host_total);
    check(again.has_value() && (*again == *kept || kept->empty()), "accepted arguments pass again unchanged");
  }
  return 0;
}

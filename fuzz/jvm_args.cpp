// JVM argument checks: any text is judged without crashing, and arguments
// the check returns pass it again unchanged. Input: eight bytes of host
// memory, then the arguments.

#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "server/instance/jvm_args.hpp"

namespace instance = dravik::server::instance;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t host_total = 0;
  if (size >= sizeof host_total) {
    std::memcpy(&host_total, data, sizeof host_total);
    data += sizeof host_total;
    size -= sizeof host_total;
  }
  const auto text = dravik::fuzz::as_text(data, size);
  (void)instance::requested_heap_bytes(text);
  (void)instance::check_heap_request(text, host_total);
  if (auto kept = instance::sanitize_java_args(text, host_total)) {
    // Text of only dropped characters is stored empty, which launches with the defaults.
    auto again = instance::sanitize_java_args(*kept, host_total);
    check(again.has_value() && (*again == *kept || kept->empty()), "accepted arguments pass again unchanged");
  }
  return 0;
}

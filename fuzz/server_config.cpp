// config.json: the reader never crashes, and a record read back from its own
// text is the same record.

#include "fuzz/fuzz_check.hpp"
#include "server/config/server_config.hpp"

namespace config = dravik::server::config;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = config::parse_server_config(dravik::fuzz::as_text(data, size));
  if (!record) return 0;
  (void)config::check_server_ports(*record);
  auto again = config::parse_server_config(config::serialize_server_config(*record));
  check(again.has_value() && *again == *record, "config.json reads back its own text");
  return 0;
}

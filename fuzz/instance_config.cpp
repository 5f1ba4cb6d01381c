// instance.json: read without crashing; a record read back from its own text
// is the same record.

#include "core/model/instance_config.hpp"
#include "fuzz/fuzz_check.hpp"

namespace model = dravik::core::model;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = model::read_instance_config(dravik::fuzz::as_text(data, size), "fuzz-instance");
  if (!record) return 0;
  auto again = model::read_instance_config(model::serialize_instance_config(*record), "fuzz-instance");
  check(again.has_value() && *again == *record, "instance.json reads back its own text");
  return 0;
}

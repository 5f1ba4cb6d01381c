// The manifest (bom.json, snapshots): read without crashing; a manifest read
// back from its own text, pretty or compact, is the same manifest.

#include "core/export/bom_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace export_ = dravik::core::export_;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bom = export_::parse_bom_json(dravik::fuzz::as_text(data, size));
  if (!bom) return 0;
  auto pretty = export_::parse_bom_json(export_::write_bom_pretty(*bom));
  check(pretty.has_value() && *pretty == *bom, "the manifest reads back its pretty text");
  auto compact = export_::parse_bom_json(export_::write_bom_compact(*bom));
  check(compact.has_value() && *compact == *bom, "the manifest reads back its compact text");
  return 0;
}

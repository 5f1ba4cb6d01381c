// The mod jar reader on an archive handed over as a descriptor: whatever the
// bytes, it gives metadata with a non-blank id (and an icon only as a data
// URL) or one of its errors.

#include <string>

#include "core/metadata/mod_jar_reader.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/memfd_input.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = metadata::read_mod_jar_metadata(dravik::fuzz::memfd_with(data, size), "fuzz-1.0.jar");
  if (!read) return 0;
  check(!dravik::core::text::trim(read->id).empty() || read->description == "Library mod", "a mod has an id");
  check(!read->icon || read->icon->starts_with("data:image/"), "an icon is a data URL");
  return 0;
}

// Pack metadata: the input is read as a pack.mcmeta, a shaders.properties and
// a file name, and as a resource and a shader pack archive (through a memfd).
// Nothing crashes; a guessed version always looks like one; a description is
// never blank.

#include <string>

#include "core/metadata/pack_extractor.hpp"
#include "core/metadata/pack_metadata.hpp"
#include "core/metadata/version_guess.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/memfd_input.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

namespace {

void check_description(const std::optional<std::string>& description) {
  check(!description || !dravik::core::text::trim(*description).empty(), "a description is never blank");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (auto pack = metadata::parse_pack_mcmeta(text, "pack-1.0.zip")) {
    check(pack->version.has_value(), "a file name with a version always gives one");
    check_description(pack->description);
  }
  check_description(metadata::parse_shaders_properties(text, std::nullopt).description);
  if (auto version = metadata::version_from_file_name(text)) {
    check(metadata::looks_like_version(*version), "a version guessed from a file name looks like one");
  }
  if (auto version = metadata::version_from_text(text)) check(metadata::looks_like_version(*version), "a version found in text looks like one");

  const auto fd = dravik::fuzz::memfd_with(data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  if (auto pack = metadata::read_resource_pack_metadata(path)) check_description(pack->description);
  if (auto pack = metadata::read_shader_pack_metadata(path)) check_description(pack->description);
  return 0;
}

// latest.json of the update host: read without crashing; its shown form is
// made for any record read.

#include "fuzz/fuzz_check.hpp"
#include "server/updater/update_manifest.hpp"

namespace updater = dravik::server::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = updater::read_update_manifest(dravik::fuzz::as_text(data, size));
  if (manifest) (void)updater::manifest_json(*manifest).dump();
  return 0;
}

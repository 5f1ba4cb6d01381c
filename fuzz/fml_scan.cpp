// The game version a Forge argument file names.

#include "fuzz/fuzz_check.hpp"
#include "server/installer/forge_args.hpp"

using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  // Finding no version passes too; only the length is compared, which a value copied out of the
  // text can never exceed.
  if (auto found = dravik::server::installer::scan_fml_mc_version(text)) {
    check(found->size() <= text.size(), "the value comes from the text");
  }
  return 0;
}

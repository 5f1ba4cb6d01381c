// What the installer reads from outside: the installed-state marker (a
// record written back reads as itself), the Mojang manifest, a version
// document's server download and a published ".sha1".

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "server/installer/installed_state.hpp"
#include "server/installer/version_documents.hpp"

namespace installer = dravik::server::installer;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (auto state = installer::read_installed_state(text)) {
    auto again = installer::read_installed_state(installer::write_installed_state_text(*state));
    check(again && *again == *state, "a written marker reads back as itself");
  }
  (void)installer::read_version_manifest(text);
  if (auto digest = installer::read_published_sha1(text)) check(digest->size() == 40, "a SHA-1 is 40 characters");
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_discarded()) {
    if (auto download = installer::find_server_download(document)) check(download->sha1.size() == 40, "server SHA-1");
  }
  return 0;
}

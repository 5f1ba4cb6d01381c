// The server-pack body an admin sends. Nothing crashes; the names chosen are
// exactly the list when one was given, else the one name, else none.

#include <string>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/web/controllers/packs/pack_requests.hpp"

namespace packs = dravik::server::web::controllers::packs;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  if (auto request = dravik::core::json::read_text(input, packs::read_set_server_pack_request)) {
    const auto names = packs::server_pack_names(*request);
    if (request->filenames) {
      check(names == *request->filenames, "a list of names is taken whole");
    } else {
      check(names.size() == (request->filename ? 1u : 0u), "one name or none without a list");
    }
  }
  return 0;
}

// The JSON body of the import commit route. Nothing crashes; whatever the
// reader accepts, written back as JSON, reads again to the same record.

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/web/controllers/import/import_commit_request.hpp"

namespace import_ = dravik::server::web::controllers::import_;
namespace json = dravik::core::json;
using dravik::fuzz::check;

namespace {

// An empty optional leaves its key out instead of writing null, so the second read meets the field
// as absent.
template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  auto request = json::read_text(input, import_::read_import_commit_request);
  if (!request) return 0;
  nlohmann::json written = nlohmann::json::object();
  written["importId"] = request->import_id;
  put(written, "name", request->name);
  put(written, "mcVersion", request->mc_version);
  put(written, "loaderType", request->loader_type);
  put(written, "loaderVersion", request->loader_version);
  put(written, "externalPort", request->external_port);
  put(written, "javaArgs", request->java_args);
  // Written every time, so a body that left it out is read again with the value the first read
  // settled on.
  written["convertDimensions"] = request->convert_dimensions;
  auto again = json::read_text(written.dump(), import_::read_import_commit_request);
  // Records are compared, not texts, because key order and spacing in the input need not survive.
  // The test on `again` comes first, so a refused second read fails the check without being
  // dereferenced.
  check(again && *again == *request, "a commit body reads back as written");
  return 0;
}

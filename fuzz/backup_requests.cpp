// The JSON body of the backup retention route. Nothing crashes; whatever the
// reader accepts, written back as JSON, reads again to the same record.

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/web/controllers/backups/retention_request.hpp"

namespace backups = dravik::server::web::controllers::backups;
namespace json = dravik::core::json;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  auto request = json::read_text(input, backups::read_retention_request);
  if (!request) return 0;
  nlohmann::json written = nlohmann::json::object();
  if (request->retention) written["retention"] = *request->retention;
  auto again = json::read_text(written.dump(), backups::read_retention_request);
  check(again && again->retention == request->retention, "a retention body reads back as written");
  return 0;
}

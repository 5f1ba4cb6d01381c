/*
 * Answers a statistics request by parsing its query text and, if that succeeds, building a report
 * from the endpoint's sources.
 */
#include "server/web/controllers/stats_controller.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/stats/stats_query.hpp"
#include "server/stats/stats_report.hpp"
#include "server/web/api_error.hpp"

namespace dravik::server::web::controllers {

Response get_stats_handler(std::string_view query_text, const StatsEndpoint& endpoint, unsigned http_version) {
  auto query = stats::parse_stats_query(query_text);
  // Refusals are plain text, not JSON. Past this check both endpoint pointers are dereferenced
  // untested, so they must be set.
  if (!query) return plain_text_response(400, std::string(stats::kQueryRefusalPrefix) + query.error(), http_version);
  return json_response(stats::build_stats_report(*query, *endpoint.instances, *endpoint.sampler, endpoint.data_dir),
                       200, http_version);
}

}  // namespace dravik::server::web::controllers

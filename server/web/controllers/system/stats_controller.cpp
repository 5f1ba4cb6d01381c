/*
 * Answers a statistics request in one synchronous pass: the query string is read into a filter, a
 * bad query returns its error reply at once, and otherwise the report is built from the endpoint's
 * shared sources and sent as JSON.
 */
#include "server/web/controllers/system/stats_controller.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/stats/stats_query.hpp"
#include "server/stats/stats_report.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

Response get_stats_handler(std::string_view query_text, const StatsEndpoint& endpoint, unsigned http_version) {
  stats::StatsQuery query;
  QueryReader reader{query_text};
  reader.optional("instanceId", query.instance_id);
  // The filter is handed to the report only after this check.
  if (auto read = read_query(reader, http_version); !read) return std::move(read.error());
  return json_response(stats::build_stats_report(query, *endpoint.instances, *endpoint.sampler, endpoint.data_dir),
                       200, http_version);
}

}  // namespace dravik::server::web::controllers::system

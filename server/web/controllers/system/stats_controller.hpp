#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "server/stats/instance_stats_source.hpp"
#include "server/stats/stats_sampler.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

// What GET /api/stats needs; built once at start-up.
struct StatsEndpoint {
  std::shared_ptr<stats::StatsSampler> sampler;  // the process's one sampler
  std::shared_ptr<const stats::InstanceStatsSource> instances;
  std::filesystem::path data_dir;
};

// GET /api/stats[?instanceId=...] with the query string as sent (without
// "?"): 200 with the statistics object, or 400 "Failed to deserialize query
// string: duplicate field `instanceId`".
Response get_stats_handler(std::string_view query, const StatsEndpoint& endpoint, unsigned http_version = 11);

}  // namespace dravik::server::web::controllers::system

#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "server/stats/instance_stats_source.hpp"
#include "server/stats/stats_query.hpp"
#include "server/stats/stats_sampler.hpp"

namespace dravik::server::stats {

// The whole reply of the statistics endpoint: one host sample joins the
// history; the selected server (the query's instance when it runs, else the
// active one) gets its TPS polling kept on for the next window and supplies
// the TPS figures; every instance gets a telemetry entry. Never fails: what
// cannot be read becomes 0, null or empty.
//
// Locks, one at a time: the registry's (through `instances`), the selected
// tracker's, the registry's again for the walk, then the sampler's twice.
nlohmann::json build_stats_report(const StatsQuery& query, const InstanceStatsSource& instances,
                                  StatsSampler& sampler, const std::filesystem::path& data_dir);

}  // namespace dravik::server::stats

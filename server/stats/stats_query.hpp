#pragma once

#include <optional>
#include <string>

namespace dravik::server::stats {

// The query string of the statistics endpoint.
struct StatsQuery {
  std::optional<std::string> instance_id;  // absent: the active instance
};

}  // namespace dravik::server::stats

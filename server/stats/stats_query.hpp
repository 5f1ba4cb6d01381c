#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::stats {

// The query string of the statistics endpoint.
struct StatsQuery {
  std::optional<std::string> instance_id;  // absent: the active instance
};

// Answered with 400 and the reader's message after this prefix.
inline constexpr std::string_view kQueryRefusalPrefix = "Failed to deserialize query string: ";

// Reads the query as form data ("+" is a space, percent escapes decoded;
// a malformed escape is kept as written). Unknown keys are ignored; the
// error names a repeated key: "duplicate field `instanceId`".
std::expected<StatsQuery, std::string> parse_stats_query(std::string_view query);

}  // namespace dravik::server::stats

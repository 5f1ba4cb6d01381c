#pragma once

// The JSON body of the backup retention route. Free of the network layer, so
// the fuzz target can read it.

#include <cstdint>
#include <optional>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::server::web::controllers::backups {

// {"retention": n}: how many backups of the instance to keep. Absent and
// null leave it out (the route answers that it is required); other members
// are ignored; a member twice, or a value that is not a signed 32-bit
// integer, refuses the whole body.
struct RetentionRequest {
  std::optional<std::int32_t> retention;
};

core::json::Result<RetentionRequest> read_retention_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::backups

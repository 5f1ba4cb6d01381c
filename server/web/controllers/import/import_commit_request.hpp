#pragma once

// The JSON body of the import commit route. Free of the network layer, so the
// fuzz target can read it.

#include "core/json/error.hpp"
#include "core/json/node.hpp"
#include "server/services/import/import_service.hpp"

namespace dravik::server::web::controllers::import_ {

// {"importId": "...", ...}: importId is required text; name, mcVersion,
// loaderType, loaderVersion and javaArgs optional text, externalPort an
// optional signed 32-bit integer, convertDimensions an optional boolean
// (absent: false). Null counts as absent for all but importId; other members
// are ignored; a member twice refuses the whole body.
core::json::Result<services::ImportCommitRequest> read_import_commit_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::import_

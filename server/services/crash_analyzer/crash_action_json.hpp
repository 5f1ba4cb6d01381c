/*
 * Declares how crash remediation actions travel as JSON, with a writer and strict readers for a
 * single action and for a whole fix request.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/strict_reader.hpp"
#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// {"actionType": ..., "payload": {...}} (no payload for acceptEula).
nlohmann::ordered_json crash_action_to_json(const CrashRemediationAction& action);
// Kinds other than acceptEula are refused without a payload.
core::json::Result<CrashRemediationAction> read_crash_action(const core::json::Node& node);
core::json::Result<CrashFixRequest> read_crash_fix_request(const core::json::Node& node);

}  // namespace dravik::server::services::crash_analyzer

#include "server/services/crash_analyzer/crash_action_json.hpp"

// Placeholder bodies; the action reader and writer replace them.
namespace dravik::server::services::crash_analyzer {

nlohmann::ordered_json crash_action_to_json(const CrashRemediationAction&) { return nlohmann::ordered_json::object(); }

core::json::Result<CrashRemediationAction> read_crash_action(const core::json::Node&) {
  return CrashRemediationAction{AcceptEula{}};
}

core::json::Result<CrashFixRequest> read_crash_fix_request(const core::json::Node&) { return CrashFixRequest{}; }

}  // namespace dravik::server::services::crash_analyzer

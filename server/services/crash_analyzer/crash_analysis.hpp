#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "server/instance/run_info.hpp"
#include "server/services/crash_analyzer/crash_log_choice.hpp"
#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// Completes a diagnosis with fixes found outside the log; empty: none.
using Enrichment = std::function<void(CrashAnalysis&)>;

struct InstanceCrashInputs {
  std::filesystem::path instance_dir;
  std::optional<instance::RunInfo> run;
  WallClock now;
  Enrichment enrich;
};

// The answer for a server that still runs; no file is read.
CrashAnalysis running_server_analysis();

// Picks the last run's log, redacts it, diagnoses the redacted text,
// completes the diagnosis and tells a requested clean stop from a crash.
CrashAnalysis analyze_instance_crash(const InstanceCrashInputs& inputs);

}  // namespace dravik::server::services::crash_analyzer

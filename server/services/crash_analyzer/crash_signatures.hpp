#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// The diagnosis of a whole log text; `source` names where it came from
// ("logs/latest.log" or a report's file name). Pure; never fails.
CrashAnalysis analyze_crash_log(std::string_view text, std::string_view source);

// Lines as views into `text`: LF ends a line, a CR before it is dropped.
std::vector<std::string_view> split_log_lines(std::string_view text);
std::vector<std::string> collect_relevant_lines(std::span<const std::string_view> lines, std::size_t index,
                                                std::size_t width);
std::optional<std::string> extract_dependency_id(std::string_view line, std::span<const std::string> context);
std::optional<std::string> extract_config_path(std::string_view line);
CrashRemediationAction reset_config_action(std::string_view path);
std::int32_t java_major_from_class_version(std::string_view line);

// The log with personal data and secrets replaced.
std::string sanitize_log(std::string_view text);

}  // namespace dravik::server::services::crash_analyzer

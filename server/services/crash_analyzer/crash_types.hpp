/*
 * Plain value types that carry a diagnosis from the matcher outwards, and a chosen action back in
 * as a request to apply it. An analysis holds its category, its texts and the quoted lines, plus
 * at most one primary action and a list of secondary ones. Each action is a struct of its own, and
 * the variant tells them apart by position, so the order of its alternatives matters as much as
 * that of the categories.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dravik::server::services::crash_analyzer {

// The kinds of diagnosis, numbered as they travel; the matcher tries its
// signatures in another order.
enum class CrashCategory : std::uint8_t {
  // Values count up from 0 here to 12 at unknown. A kind inserted in between would shift the ones
  // after it and change what their numbers mean to a receiver.
  missingDependency,
  outdatedDependency,
  modIncompatibility,
  duplicateMods,
  javaVersionMismatch,
  outOfMemory,
  corruptedConfig,
  corruptedWorld,
  mixinFailure,
  clientOnlyModOnServer,
  eulaNotAccepted,
  genericCrashReport,
  unknown,
};

struct InstallMissingMod {
  std::string provider;
  std::string project_id;
  std::string project_name;
  std::string file_name;
  std::string download_url;
  std::string version_number;
  friend bool operator==(const InstallMissingMod&, const InstallMissingMod&) = default;
};

struct UpdateMod {
  std::string provider;
  std::string old_file_name;
  std::string new_file_name;
  std::string download_url;
  std::string version_number;
  friend bool operator==(const UpdateMod&, const UpdateMod&) = default;
};

struct DisableMod {
  std::string file_name;
  std::string mod_name;
  friend bool operator==(const DisableMod&, const DisableMod&) = default;
};

struct RemoveDuplicateMod {
  std::string file_name;
  std::string keep_file_name;
  friend bool operator==(const RemoveDuplicateMod&, const RemoveDuplicateMod&) = default;
};

struct AdjustMemory {
  // The matcher fills this by position, as in AdjustMemory{4, 6}: current first, then recommended.
  // Swapped fields would still compile.
  std::uint32_t current_gb = 0;
  std::uint32_t recommended_gb = 0;
  friend bool operator==(const AdjustMemory&, const AdjustMemory&) = default;
};

struct ResetConfigFile {
  std::string file_path;
  std::string backup_path;
  friend bool operator==(const ResetConfigFile&, const ResetConfigFile&) = default;
};

struct ChangeJavaVersion {
  std::int32_t required_major = 0;
  friend bool operator==(const ChangeJavaVersion&, const ChangeJavaVersion&) = default;
};

// Carries no data: the type alone says what to do, and two of them are always equal.
struct AcceptEula {
  friend bool operator==(const AcceptEula&, const AcceptEula&) = default;
};

struct OpenHelpUrl {
  std::string title;
  std::string url;
  friend bool operator==(const OpenHelpUrl&, const OpenHelpUrl&) = default;
};

// One ready-to-apply fix; the alternatives are in their travelling order.
using CrashRemediationAction = std::variant<InstallMissingMod, UpdateMod, DisableMod, RemoveDuplicateMod,
                                            AdjustMemory, ResetConfigFile, ChangeJavaVersion, AcceptEula,
                                            OpenHelpUrl>;

struct CrashFixRequest {
  // A default-built request holds the first alternative, an InstallMissingMod with empty strings,
  // not an empty action.
  CrashRemediationAction action;
  bool auto_restart = false;
  friend bool operator==(const CrashFixRequest&, const CrashFixRequest&) = default;
};

// One diagnosis of a log; sanitized_log is filled by the analysis endpoint.
struct CrashAnalysis {
  bool is_crash = false;
  CrashCategory category = CrashCategory::unknown;
  std::string title;
  std::string plain_english_summary;
  std::string technical_details;
  std::vector<std::string> relevant_log_lines;
  // Left empty when the matcher has no ready fix, for instance for duplicate mods or a damaged
  // world.
  std::optional<CrashRemediationAction> primary_action;
  std::vector<CrashRemediationAction> secondary_actions;
  std::string sanitized_log;
  friend bool operator==(const CrashAnalysis&, const CrashAnalysis&) = default;
};

}  // namespace dravik::server::services::crash_analyzer

#pragma once

// Bodies of the setup import and snapshot routes. Beast-free, so the request
// fuzz target can read them as the routes do.

#include <optional>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::mods {

inline constexpr std::string_view kMergeStrategy = "merge";
inline constexpr std::string_view kReplaceStrategy = "replace";
inline constexpr std::string_view kManualSnapshotLabel = "Manual Snapshot";

// A setup to import: a share code or a whole manifest (the code wins when
// both are sent). Absent and null members are "not given", except
// `strategy`, which defaults to "merge" and refuses null. Unknown members
// are skipped.
struct ImportSetupPayload {
  std::optional<std::string> code;
  std::optional<core::export_::BillOfMaterials> bom;
  std::string strategy{kMergeStrategy};
};

// Absent or null `label` takes kManualSnapshotLabel; any text, the empty one
// included, is kept as sent.
struct CreateSnapshotPayload {
  std::string label{kManualSnapshotLabel};
};

core::json::Result<ImportSetupPayload> read_import_setup_payload(const core::json::Node& node);
core::json::Result<CreateSnapshotPayload> read_create_snapshot_payload(const core::json::Node& node);

// True for "replace" in any ASCII letter case; every other text merges.
bool replaces(const ImportSetupPayload& payload);

}  // namespace dravik::server::web::controllers::mods

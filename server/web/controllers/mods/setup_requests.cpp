/*
 * Reads the JSON bodies of setup import and snapshot creation into plain structs, and decides
 * whether an import replaces or merges.
 */
#include "server/web/controllers/mods/setup_requests.hpp"

#include "core/export/bom_reader.hpp"
#include "core/text/case.hpp"

namespace dravik::server::web::controllers::mods {

core::json::Result<ImportSetupPayload> read_import_setup_payload(const core::json::Node& node) {
  ImportSetupPayload payload;
  core::json::ObjectReader reader{"ImportSetupPayload", node};
  reader.optional("code", payload.code);
  reader.optional("bom", payload.bom, &core::export_::deserialize_bill_of_materials);
  // The member's initial value, "merge", is what stays when the key is absent.
  reader.defaulted("strategy", payload.strategy);
  return reader.finish(payload);
}

core::json::Result<CreateSnapshotPayload> read_create_snapshot_payload(const core::json::Node& node) {
  // Read into an optional first, so that null and absent both end up as the default; `defaulted`
  // would refuse null.
  std::optional<std::string> label;
  core::json::ObjectReader reader{"CreateSnapshotPayload", node};
  reader.optional("label", label);
  // finish reports what the reader met, so it has to succeed before `label` is used.
  if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));
  return CreateSnapshotPayload{label.value_or(std::string(kManualSnapshotLabel))};
}

bool replaces(const ImportSetupPayload& payload) {
  return core::text::ascii_iequals(payload.strategy, kReplaceStrategy);
}

}  // namespace dravik::server::web::controllers::mods

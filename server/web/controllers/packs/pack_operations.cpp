/*
 * Does the work behind the pack routes and returns either the JSON to send or the error to reply
 * with. The operations that take an instance id resolve it to a packs context first and stop there
 * if that is refused; recording an upload takes a context its caller already resolved. Changes go
 * through the pack services and the manifest store, and service errors are translated to replies
 * here. All of it may block on files, so callers keep it off the network threads.
 */
#include "server/web/controllers/packs/pack_operations.hpp"

#include <utility>

#include "server/services/manifest/pack_bom_operations.hpp"
#include "server/services/packs/pack_install.hpp"
#include "server/services/packs/pack_metadata_reader.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/views/pack_entry_view.hpp"

namespace dravik::server::web::controllers::packs {

using namespace dravik::server::web::routing;

namespace {

using services::PackKind;

// Builds both the single and the list form of the answer. Rows A and B give A as
// serverResourcePack and [A, B] as serverResourcePacks.
nlohmann::json enforced_packs_view(const std::vector<core::export_::PackEntry>& enforced) {
  auto shown = nlohmann::json::array();
  for (const auto& row : enforced) shown.push_back(views::pack_entry_to_json(row, PackKind::resourcepacks));
  // front() on an empty array is undefined, hence the explicit null. The first view is copied out
  // before `shown` is moved into the answer.
  nlohmann::json first = enforced.empty() ? nlohmann::json() : shown.front();
  return nlohmann::json{{"serverResourcePack", std::move(first)}, {"serverResourcePacks", std::move(shown)}};
}

// Shared by the read and the write route, so both describe the enforced packs in the same shape.
std::expected<nlohmann::json, ApiError> enforced_packs_of(services::BomStore& store) {
  auto enforced = mods::server_resource_packs(store);
  if (!enforced) return std::unexpected(std::move(enforced.error()));
  return enforced_packs_view(*enforced);
}

}  // namespace

// This text is part of the public paths and of the listing's JSON, so changing it changes the API.
// Any kind other than shaderpacks gets the resource pack name.
std::string_view pack_list_name(PackKind kind) {
  return kind == PackKind::shaderpacks ? "shaderpacks" : "resourcepacks";
}

std::expected<nlohmann::json, ApiError> list_instance_packs(const AppState& state, std::string_view id, PackKind kind) {
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  // Filling in metadata is a courtesy: nothing it meets stops the listing.
  (void)services::refresh_pack_entries(*packs, kind, services::PackMetadataReader{});
  // Read after the refresh, so that metadata just filled in shows up in this same answer.
  auto bom = packs->store->current();
  if (!bom) return std::unexpected(ApiError::internal(std::move(bom.error())));
  auto shown = nlohmann::json::array();
  for (const auto& row : services::pack_rows(*bom, kind)) shown.push_back(views::pack_entry_to_json(row, kind));
  // The member name follows the kind, so a shader listing is {"shaderpacks": [...]}, with an empty
  // array when there are no rows.
  return nlohmann::json{{std::string(pack_list_name(kind)), std::move(shown)}};
}

std::expected<void, ApiError> delete_instance_pack(const AppState& state, std::string_view id,
                                                   std::string_view filename, PackKind kind) {
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  auto removed = services::delete_pack(*packs, kind, filename);
  // Two outcomes are kept apart: an error means the removal was refused or failed, while a false
  // value means it ran and found nothing to remove.
  if (!removed) return std::unexpected(mods::bom_operation_error_reply(removed.error()));
  if (!*removed) return std::unexpected(ApiError::not_found(std::string(kPackNotFound)));
  return {};
}

std::expected<nlohmann::json, ApiError> server_packs_of_instance(const AppState& state, std::string_view id) {
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  return enforced_packs_of(*packs->store);
}

std::expected<nlohmann::json, ApiError> set_instance_server_packs(const AppState& state, std::string_view id,
                                                                  const std::vector<std::string>& names) {
  // Looking up the instance before the save means an unknown id changes nothing.
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  // The whole set is replaced, so an empty `names` lifts the enforcement of every pack.
  if (auto saved = services::set_server_resource_packs(*packs->store, names); !saved) {
    return std::unexpected(mods::bom_operation_error_reply(saved.error()));
  }
  // Read back from the store instead of echoing `names`: a name the manifest does not know was
  // skipped, and the answer then lacks it.
  auto answer = enforced_packs_of(*packs->store);
  if (!answer) return std::unexpected(std::move(answer.error()));
  (*answer)["success"] = true;
  return answer;
}

// Copies the web request into the service's own request type, so the pack service does not depend
// on the route's body format. The reply is built from the row the install returns, not from what
// the client sent.
std::expected<nlohmann::json, ApiError> install_instance_pack(const AppState& state, std::string_view id,
                                                              const mods::InstallRequest& request, PackKind kind) {
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  const services::PackInstallRequest install{.origin = request.origin,
                                             .project_id = request.project_id,
                                             .version_id = request.version_id,
                                             .download_url = request.download_url,
                                             .filename = request.filename};
  auto row = services::install_pack(*packs, kind, install);
  if (!row) return std::unexpected(mods::mod_service_error_reply(row.error()));
  return views::pack_entry_to_json(*row, kind);
}

// Takes a ready context instead of an id, because the upload route had to resolve the instance
// before it read the body. The waiting file is passed by value: ownership moves on to the import,
// whether that succeeds or fails.
std::expected<nlohmann::json, ApiError> record_uploaded_pack(const services::PacksContext& packs, PackKind kind,
                                                             services::IncomingFile upload, std::string_view filename,
                                                             const services::PackImportMeta& meta) {
  auto row = services::import_pack_file(packs, std::move(upload), filename, kind, meta);
  if (!row) return std::unexpected(mods::mod_service_error_reply(row.error()));
  return views::pack_entry_to_json(*row, kind);
}

}  // namespace dravik::server::web::controllers::packs

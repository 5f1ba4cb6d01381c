#include "server/web/controllers/launcher/launcher_downloads.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "core/export/filenames.hpp"
#include "core/model/instance_id.hpp"
#include "server/services/manifest/served_bom.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

namespace {

namespace fs = std::filesystem;

// Where a launcher's file comes from: the folder and the manifest that
// offers what is in it.
struct OfferSource {
  fs::path folder;
  std::shared_ptr<services::BomStore> store;
};

// The instance's folders, or the legacy server's when none was chosen; none
// for an id that could not name a folder.
std::optional<OfferSource> offer_source(const AppState& state, const std::optional<core::model::InstanceConfig>& instance,
                                std::optional<services::PackKind> pack) {
  if (!instance) {
    if (pack) return OfferSource{state.legacy_packs.folder(*pack), state.legacy_packs.store};
    return OfferSource{state.legacy_mods.mods_dir, state.legacy_mods.store};
  }
  if (!core::model::instance_folder(state.instances->instances_dir(), instance->id)) return std::nullopt;
  const auto context = instances::client_sync_context(state, *instance);
  if (pack) return OfferSource{context.packs.folder(*pack), context.packs.store};
  return OfferSource{context.mods.mods_dir, context.bom};
}

using Offered = std::function<bool(const core::export_::BillOfMaterials&, const std::string& safe_name)>;

// Nothing that could be served: absent, not a regular file, or a link that
// leads out of the folder.
bool is_unservable(const core::fs::ConfineError& error) {
  if (error.escapes) return true;
  const int e = error.errno_value;
  return e == ENOENT || e == ENOTDIR || e == EISDIR || e == EINVAL || e == ELOOP;
}

// The safe name's file when the manifest offers it; `missing` otherwise.
std::expected<LauncherDownload, ApiError> open_offered(const std::optional<OfferSource>& source,
                                                       const std::expected<std::string, std::string>& safe_name,
                                                       const Offered& offered, const ApiError& missing,
                                                       std::string_view content_type) {
  if (!source || !source->store || !safe_name) return std::unexpected(missing);
  // A manifest that does not exist offers nothing, and a download never writes one.
  std::error_code ec;
  if (!fs::is_regular_file(source->store->path(), ec)) return std::unexpected(missing);
  auto bom = source->store->current();
  if (!bom) return std::unexpected(ApiError::internal(std::move(bom.error())));
  if (!offered(*bom, *safe_name)) return std::unexpected(missing);

  // The folder itself is a path beneath its parent, so a linked mods or pack
  // folder cannot lead the open out either.
  auto opened = core::fs::open_beneath_for_reading(source->folder.parent_path(), source->folder.filename() / *safe_name);
  if (!opened) {
    if (is_unservable(opened.error())) return std::unexpected(missing);
    return std::unexpected(map_io_error(std::error_code(opened.error().errno_value, std::generic_category())));
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return std::unexpected(map_io_error(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(info.st_mode)) return std::unexpected(missing);
  return LauncherDownload{std::move(*opened), static_cast<std::uint64_t>(info.st_size), *safe_name, content_type};
}

}  // namespace

std::expected<LauncherDownload, ApiError> open_mod_download(const AppState& state, std::string_view requested,
                                                            const std::optional<core::model::InstanceConfig>& instance) {
  const auto offered = [](const core::export_::BillOfMaterials& bom, const std::string& name) {
    return std::ranges::any_of(bom.mods, [&name](const core::export_::ModEntry& mod) {
      return mod.filename == name && services::is_served_mod(mod);
    });
  };
  return open_offered(offer_source(state, instance, std::nullopt), core::export_::sanitize_mod_filename(requested),
                      offered, ApiError::not_found(fmt::format(fmt::runtime(kModNotFound), requested)),
                      kModContentType);
}

std::expected<LauncherDownload, ApiError> open_pack_download(const AppState& state, std::string_view requested,
                                                             services::PackKind kind,
                                                             const std::optional<core::model::InstanceConfig>& instance) {
  const auto offered = [kind](const core::export_::BillOfMaterials& bom, const std::string& name) {
    const auto& rows = kind == services::PackKind::shaderpacks ? bom.shaderpacks : bom.resourcepacks;
    return std::ranges::any_of(rows, [&name](const core::export_::PackEntry& pack) { return pack.filename == name; });
  };
  return open_offered(offer_source(state, instance, kind), core::export_::sanitize_pack_filename(requested), offered,
                      ApiError::not_found(std::string(kPackNotFound)), kPackContentType);
}

}  // namespace dravik::server::web::controllers::launcher

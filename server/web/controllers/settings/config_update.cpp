/*
 * Turns the JSON body of a settings update into a ConfigUpdate and vets it before anything is
 * stored. Reading settles only the shape of the body; the check that follows judges the values and
 * hands back the update with its loader type normalised, so what gets stored must be the checked
 * result and not the one first read.
 */
#include "server/web/controllers/settings/config_update.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_settings.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::routing;
namespace {

namespace model = core::model;

std::string allowed_loader_names() {
  std::string names;
  for (auto type : {model::LoaderType::forge, model::LoaderType::neoforge, model::LoaderType::fabric,
                    model::LoaderType::quilt, model::LoaderType::vanilla}) {
    if (!names.empty()) names += ", ";
    names += model::loader_type_name(type);
  }
  return names;
}

}  // namespace

core::json::Result<ConfigUpdate> read_config_update(const core::json::Node& node) {
  ConfigUpdate update;
  core::json::ObjectReader reader{"ConfigUpdate", node};
  reader.optional("serverTitle", update.server_title)
      .optional("modLoader", update.mod_loader, model::read_mod_loader_info)
      .optional("autoStartServer", update.auto_start_server)
      .optional("minecraftVersion", update.minecraft_version)
      .optional("curseforgeApiKey", update.curseforge_api_key)
      .optional("serverProperties", update.server_properties)
      .optional("javaArgs", update.java_args);
  return reader.finish(update);
}

std::expected<ConfigUpdate, ApiError> check_config_update(ConfigUpdate update) {
  if (update.mod_loader) {
    const auto type = model::parse_loader_type(update.mod_loader->type);
    if (!type) {
      // fmt::runtime puts off the format check until the call, so a third placeholder in
      // kInvalidLoaderFormat would throw here instead of failing to compile.
      return std::unexpected(ApiError::bad_request(
          fmt::format(fmt::runtime(kInvalidLoaderFormat), update.mod_loader->type, allowed_loader_names())));
    }
    // Both the configuration and the manifest copy this struct, so normalising here gives them the
    // same spelling.
    update.mod_loader->type = std::string(model::loader_type_name(*type));
  }
  if (update.server_properties) {
    // The first refused pair ends the check; with several bad pairs, the one with the smallest key
    // is reported.
    for (const auto& [key, value] : *update.server_properties) {
      if (auto checked = instance::check_property_change(key, value); !checked) {
        return std::unexpected(ApiError::bad_request(model::fmt_instance_error(checked.error())));
      }
    }
  }
  return update;
}

}  // namespace dravik::server::web::controllers::settings

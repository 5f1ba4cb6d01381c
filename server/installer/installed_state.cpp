/*
 * Turns the installed-state marker into JSON text and back. The reader and the writer each spell
 * out the member names, so a renamed member must change in both, or markers written here no longer
 * read back.
 */
#include "server/installer/installed_state.hpp"

#include <nlohmann/json.hpp>

namespace dravik::server::installer {
namespace {

constexpr int kMarkerIndent = 2;

core::json::Result<InstalledServerState> read_state_node(const core::json::Node& node) {
  InstalledServerState state;
  core::json::ObjectReader reader{"InstalledServerState", node};
  reader.required("minecraft_version", state.minecraft_version);
  reader.required("loader_type", state.loader_type);
  reader.required("loader_version", state.loader_version);
  return reader.finish(state);
}

}  // namespace

core::json::Result<InstalledServerState> read_installed_state(std::string_view text) {
  return core::json::read_text(text, read_state_node);
}

std::string write_installed_state_text(const InstalledServerState& state) {
  const nlohmann::ordered_json object{
      {"minecraft_version", state.minecraft_version},
      {"loader_type", state.loader_type},
      {"loader_version", state.loader_version},
  };
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return object.dump(kMarkerIndent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dravik::server::installer

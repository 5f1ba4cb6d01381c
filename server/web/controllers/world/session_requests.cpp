/*
 * Reads the bodies that open a map session and stream a viewport, and builds the session replies.
 * The readers fill default-constructed structs through an ObjectReader, while the reply builders
 * depend on their arguments alone.
 */
#include "server/web/controllers/world/session_requests.hpp"

#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace json = core::json;

// A bound under its camelCase name or its snake_case alias, required.
void required_bound(json::ObjectReader& reader, std::initializer_list<std::string_view> names, std::int32_t& out) {
  // Required presence turns a missing bound into an error instead of a silent 0. The callback
  // writes straight into the caller's request, which must outlive the reader.
  reader.custom(names, [&out](const json::Node& value) { return json::read(value, out); }, json::Presence::Required);
}

}  // namespace

json::Result<EnsureSessionRequest> read_ensure_session_request(const json::Node& node) {
  EnsureSessionRequest request;
  json::ObjectReader reader{"EnsureSessionRequest", node};
  reader.defaulted("seed", request.seed);
  reader.optional("selectedMods", request.selected_mods);
  return reader.finish(request);
}

// Unlike the generate-area body, where absent bounds stay 0, all four must be given here; only the
// seed may be left out.
json::Result<StreamViewportRequest> read_stream_viewport_request(const json::Node& node) {
  StreamViewportRequest request;
  json::ObjectReader reader{"StreamViewportRequest", node};
  reader.defaulted("seed", request.seed);
  required_bound(reader, {"minX", "min_x"}, request.min_x);
  required_bound(reader, {"minZ", "min_z"}, request.min_z);
  required_bound(reader, {"maxX", "max_x"}, request.max_x);
  required_bound(reader, {"maxZ", "max_z"}, request.max_z);
  return reader.finish(request);
}

nlohmann::ordered_json warm_session_json(const services::preview_session::WarmSessionStatus& status) {
  return nlohmann::ordered_json{
      {"ok", true},
      {"session", {{"isBusy", status.is_busy}, {"isReady", status.is_ready}, {"port", status.port}}},
  };
}

// Constant reply: the running server counts as ready and never busy.
nlohmann::ordered_json live_session_json() {
  return nlohmann::ordered_json{
      {"ok", true},
      {"session", {{"isBusy", false}, {"isLiveServer", true}, {"isReady", true}, {"port", 0}}},
  };
}

nlohmann::ordered_json session_message_json(std::string message) {
  return nlohmann::ordered_json{{"message", std::move(message)}, {"ok", true}};
}

}  // namespace dravik::server::web::controllers::world

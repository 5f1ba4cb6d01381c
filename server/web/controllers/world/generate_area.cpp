#include "server/web/controllers/world/generate_area.hpp"

namespace dravik::server::web::controllers::world {

std::expected<GenerateAreaResult, routing::ApiError> generate_area(const AppState&, std::string_view,
                                                                   const GenerateAreaRequest&) {
  return std::unexpected(routing::ApiError::service_unavailable("Generating areas is not available yet."));
}

}  // namespace dravik::server::web::controllers::world

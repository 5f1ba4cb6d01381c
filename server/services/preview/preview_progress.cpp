#include "server/services/preview/preview_progress.hpp"

namespace dravik::server::services::preview {

std::string debug_text(const PreviewProgress&) { return {}; }

}  // namespace dravik::server::services::preview

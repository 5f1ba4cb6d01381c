#include "server/services/import/import_unpacked_analysis.hpp"

namespace dravik::server::services {

ImportAnalysis analyze_unpacked_server(const std::string& import_id, const std::filesystem::path&) {
  ImportAnalysis analysis;
  analysis.import_id = import_id;
  return analysis;
}

bool is_jar_name(const std::filesystem::path&) { return false; }

}  // namespace dravik::server::services

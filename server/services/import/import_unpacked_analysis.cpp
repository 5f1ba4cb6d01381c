#include "server/services/import/import_unpacked_analysis.hpp"

#include "core/text/case.hpp"

namespace dravik::server::services {

ImportAnalysis analyze_unpacked_server(const std::string& import_id, const std::filesystem::path&) {
  ImportAnalysis analysis;
  analysis.import_id = import_id;
  return analysis;
}

bool is_jar_name(const std::filesystem::path& name) {
  const std::string text = name.filename().string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return core::text::ascii_lower(std::string_view(text).substr(dot + 1)) == "jar";
}

}  // namespace dravik::server::services

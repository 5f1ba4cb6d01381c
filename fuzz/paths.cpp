// Relative paths from clients and configuration-sync paths: a cleaned path
// is accepted again unchanged, never climbs out and is never absolute.

#include "core/paths/config_sync.hpp"
#include "core/paths/relative_path.hpp"
#include "fuzz/fuzz_check.hpp"

namespace paths = dravik::core::paths;
using dravik::fuzz::check;

namespace {

bool has_parent_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (auto cleaned = paths::validate_relative_path(text)) {
    check(!cleaned->starts_with('/') && !cleaned->ends_with('/'), "a cleaned path has no outer slash");
    check(cleaned->find("//") == std::string::npos, "a cleaned path has no doubled slash");
    check(!has_parent_component(*cleaned), "a cleaned path never climbs");
    check(cleaned->find('\0') == std::string::npos, "a cleaned path holds no NUL");
    auto again = paths::validate_relative_path(*cleaned);
    check(again.has_value() && *again == *cleaned, "a cleaned path is accepted unchanged");
  }
  if (auto synced = paths::validate_config_sync_path(text)) {
    check(!synced->empty() && paths::is_text_editable_path(*synced), "a sync path names an editable file");
    auto again = paths::validate_config_sync_path(*synced);
    check(again.has_value() && *again == *synced, "a sync path is accepted unchanged");
  }
  return 0;
}

#include "server/instance/eula.hpp"

#include <system_error>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceError;

constexpr const char* kEulaFile = "eula.txt";
constexpr std::string_view kEulaKey = "eula=";
constexpr std::string_view kAccepted = "true";

}  // namespace

bool eula_text_accepts(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string trimmed = core::text::trim(line);
    if (!trimmed.starts_with(kEulaKey)) continue;
    if (core::text::ascii_lower(core::text::trim(std::string_view(trimmed).substr(kEulaKey.size()))) == kAccepted) {
      return true;
    }
  }
  return false;
}

bool is_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id) {
  const auto folder = core::model::instance_folder(instances_dir, id);
  if (!folder) return false;
  const std::filesystem::path path = *folder / kServerFolder / kEulaFile;
  auto text = read_bounded_text_file(path);
  if (!text) {
    if (text.error().code != std::errc::no_such_file_or_directory) {
      core::log::logger(kLogTarget)->warn("Could not read {}: {}", path.string(), text.error().message);
    }
    return false;
  }
  return eula_text_accepts(*text);
}

std::expected<void, InstanceError> write_eula_accepted(InstanceManager& manager, const std::string& id) {
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  if (auto config = manager.get_instance(id); !config) return std::unexpected(config.error());
  const std::filesystem::path server_dir = manager.instances_dir() / id / kServerFolder;
  std::error_code ec;
  std::filesystem::create_directories(server_dir, ec);
  if (ec) return std::unexpected(InstanceError::io(ec));
  if (auto written = core::fs::write_file_atomic(server_dir / kEulaFile, kEulaFileText); !written) {
    return std::unexpected(InstanceError::io(written.error()));
  }
  core::log::logger(kLogTarget)->info("EULA accepted for instance {}", id);
  return {};
}

}  // namespace dravik::server::instance

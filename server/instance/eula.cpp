/*
 * Reads and records an instance's consent to the EULA, kept as one line of eula.txt in its server
 * folder. A read passes from the bounded file reader to the line parser; one entry point hands
 * errors to its caller, the other logs them and answers false. A write runs under the instance's
 * lock and stores a fixed text that the parser accepts.
 */
#include "server/instance/eula.hpp"

#include <fcntl.h>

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

constexpr std::string_view kEulaKey = "eula=";
constexpr std::string_view kAccepted = "true";

}  // namespace

// One accepting line is enough, wherever it stands: "eula=false" followed by "eula= TRUE" gives
// true. "eula = true" does not count, since the key must touch its equals sign, nor does
// "#eula=true".
bool eula_text_accepts(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the last line takes all that is left, which empties the text and
    // ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string trimmed = core::text::trim(line);
    if (!trimmed.starts_with(kEulaKey)) continue;
    if (core::text::ascii_lower(core::text::trim(std::string_view(trimmed).substr(kEulaKey.size()))) == kAccepted) {
      return true;
    }
  }
  return false;
}

std::expected<bool, TextFileError> read_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id) {
  const auto folder = core::model::instance_folder(instances_dir, id);
  // An id that yields no folder counts as not accepted rather than as an error.
  if (!folder) return false;
  const std::filesystem::path path = *folder / kServerFolder / kEulaFileName;
  // The game owns the server folder: a link planted there is never read through.
  auto text = read_bounded_text_file_at(AT_FDCWD, path, kMaxRecordFileBytes, LinkPolicy::Refuse);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(std::move(text.error()));
  }
  return eula_text_accepts(*text);
}

bool is_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id) {
  auto accepted = read_eula_accepted(instances_dir, id);
  if (!accepted) {
    core::log::logger(kLogTarget)->warn("Could not read eula.txt of instance {}: {}", id, accepted.error().message);
    return false;
  }
  return *accepted;
}

std::expected<void, InstanceError> write_eula_accepted(InstanceManager& manager, const std::string& id) {
  // Held until the function returns, so the registry check and the write happen under one lock.
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  // Asked before the folder is made, so an id the registry does not know leaves no stray directory
  // behind.
  if (auto config = manager.get_instance(id); !config) return std::unexpected(config.error());
  const std::filesystem::path server_dir = manager.instances_dir() / id / kServerFolder;
  std::error_code ec;
  std::filesystem::create_directories(server_dir, ec);
  if (ec) return std::unexpected(InstanceError::io(ec));
  if (auto written = core::fs::write_file_atomic(server_dir / kEulaFileName, kEulaFileText); !written) {
    return std::unexpected(InstanceError::io(written.error()));
  }
  core::log::logger(kLogTarget)->info("EULA accepted for instance {}", id);
  return {};
}

}  // namespace dravik::server::instance

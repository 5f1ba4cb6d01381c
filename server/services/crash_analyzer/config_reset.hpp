#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dravik::server::services::crash_analyzer {

// How many numbered names (".1" to ".99") are tried after the asked-for
// backup name before giving up.
inline constexpr int kBackupNameAttempts = 99;

struct ConfigReset {
  bool had_file = false;
  std::string backup_path;  // the name the copy was saved under
};

// Copies the file `file_path` (beneath `server_dir`) to a free name, the
// first of `backup_path`, `backup_path`.1, ... that does not exist yet, and
// deletes the file only once its copy is complete on disk. An existing
// backup is never replaced. Both paths must already be confined (relative,
// no ".."); every step is resolved beneath `server_dir`, so a link leading
// out of it is refused. Error: the sentence for the user (nothing deleted,
// no partial copy left behind).
std::expected<ConfigReset, std::string> reset_config_file(const std::filesystem::path& server_dir,
                                                          const std::string& file_path,
                                                          const std::string& backup_path);

}  // namespace dravik::server::services::crash_analyzer

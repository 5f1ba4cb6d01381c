#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "server/installer/installed_marker.hpp"

namespace dravik::server::installer {

// Folders nested deeper than this in an installer's output refuse its move.
inline constexpr int kMaxStagedDepth = 64;

// Moves the files and folders an installer wrote into the open folder
// `staging_fd` into the server folder under the same names, walking both by
// descriptors and following no link on either side. Whatever is in the way
// in the server folder (a file, a link, a pipe, a folder where a file goes)
// is moved aside into .replaced/ first; a folder is merged into a real folder
// of its name (libraries/ into libraries/), level by level. Where a rename
// cannot reach (the server folder, or a folder in it, is another mount: a
// bind mount, a file system of its own), a file is copied in instead
// (copy_staged_file) and a folder made and filled the same way. Links and
// other special entries the installer made stay behind. `earlier` judges what
// moved aside the panel wrote. The error is a sentence naming the entry
// relative to the server folder; what was moved before it stays moved.
std::expected<std::vector<ReplacedFile>, std::string> move_staged_output(int staging_fd,
                                                                         const std::filesystem::path& server_dir,
                                                                         const EarlierInstall& earlier);

}  // namespace dravik::server::installer

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::server::process {

// The game server owns its folder and may put a link, a FIFO or a folder
// where the panel expects one of its files. The start, stop, status and
// player paths open those files without following links; when one is
// refused this way, this is the sentence that names it (`name` relative to
// the server folder), or none for an ordinary failure of the system.
// errc::file_too_large means the file is over `limit` bytes.
std::optional<std::string> refused_entry_sentence(std::string_view name, std::error_code error,
                                                  std::size_t limit = 0);

}  // namespace dravik::server::process

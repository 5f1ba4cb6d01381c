#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::server::startup {

// The first regular file named ".env" in `start` or one of its parents.
// A folder of that name is passed over; a lookup failure other than "not
// found" ends the search with nothing.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// A .env file may name the data directory, so only one that the process's
// user (or root) owns and that nobody else may write is trusted. The reason
// is returned when it is not.
std::optional<std::string> dotenv_untrusted_reason(const std::filesystem::path& file,
                                                   uid_t process_uid);

// The assignments of a .env text in the common syntax: blank lines and "#"
// comments skipped, an optional leading "export", values bare (an inline
// " #" comment ends them), in single quotes (taken literally) or in double
// quotes (\n, \r, \t, \", \\ and \$ escapes; may span lines). Reading stops
// at the first malformed line; the assignments before it are kept.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Looks up the .env file from `start`, checks that it may be trusted and
// sets each of its variables that the environment does not hold yet: the
// real environment always wins. `warn` hears why a file was skipped.
void load_dotenv(const std::filesystem::path& start,
                 const std::function<void(const std::string&)>& warn);

}  // namespace dravik::server::startup

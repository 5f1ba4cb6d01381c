#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace dravik::server::startup {

// Answers the start-up registration flags, which only mean something on
// Windows. Returns the exit status when a flag was answered (the process then
// ends), nothing otherwise. Enabling wins over disabling, which wins over the
// status query, whatever their order on the command line.
std::optional<int> answer_startup_flags(std::span<const std::string_view> args, std::ostream& out,
                                        std::ostream& err);

// Answers "--help" or "-h" with the usage on `out` (status 0) and any other
// argument that looks like a flag and is not one of ours with a line naming
// it and the usage on `err` (status 2); nothing otherwise. Either way the
// process ends before anything is created.
std::optional<int> answer_usage(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace dravik::server::startup

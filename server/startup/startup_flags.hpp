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

}  // namespace dravik::server::startup

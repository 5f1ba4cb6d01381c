#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>

namespace dravik::core::log {

// A sink writing formatted lines to `out` (standard output in production),
// with the level label coloured when `colour` is true.
spdlog::sink_ptr make_console_sink(std::FILE* out, bool colour);

}  // namespace dravik::core::log

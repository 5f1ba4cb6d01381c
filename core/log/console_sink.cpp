/*
 * Builds a spdlog sink that writes to the given stream in the shared line layout, with one colour
 * set for each level.
 */
#include "core/log/console_sink.hpp"

#include <spdlog/sinks/ansicolor_sink.h>

#include <memory>

#include "core/log/line_format.hpp"

namespace dravik::core::log {

spdlog::sink_ptr make_console_sink(std::FILE* out, bool colour) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  // The mode is fixed to always or never, so the caller's choice holds even when the stream is not
  // a terminal.
  auto sink =
      std::make_shared<Sink>(out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_color(spdlog::level::trace, sink->magenta);
  sink->set_color(spdlog::level::debug, sink->blue);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::warn, sink->yellow);
  sink->set_color(spdlog::level::err, sink->red);
  sink->set_color(spdlog::level::critical, sink->red);
  sink->set_formatter(make_line_formatter());
  return sink;
}

}  // namespace dravik::core::log

#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/log/logging.hpp"

namespace dravik::tests {

// Sends every log line into a buffer while it lives. Logging is
// process-wide, so keep one per test.
class LogCapture {
 public:
  LogCapture() { core::log::setup({}, std::make_shared<spdlog::sinks::ostream_sink_mt>(buffer_)); }
  ~LogCapture() { core::log::setup({}, std::make_shared<spdlog::sinks::null_sink_mt>()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines without their time stamps: "WARN dravik_server::config: ...\n".
  std::string lines() const {
    std::istringstream in(buffer_.str());
    std::string result;
    for (std::string line; std::getline(in, line);) {
      const auto after_stamp = line.find_first_not_of(' ', line.find(' '));
      result += line.substr(after_stamp == std::string::npos ? 0 : after_stamp) + "\n";
    }
    return result;
  }

 private:
  std::ostringstream buffer_;
};

}  // namespace dravik::tests

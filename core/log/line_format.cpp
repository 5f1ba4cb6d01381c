/*
 * Builds the spdlog formatter that gives log lines their layout. The pattern handles time, target
 * and message, and a custom flag supplies the level label that spdlog's own flags don't offer in
 * this form.
 */
#include "core/log/line_format.hpp"

#include <spdlog/pattern_formatter.h>

#include <string_view>

namespace dravik::core::log {
namespace {

// Must match the flag character between the colour marks in kPattern.
constexpr char kLevelFlag = '*';
// %^ and %$ bound the part a colour sink paints.
constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";  // error and critical alike
  }
}

class LevelLabelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view label = level_label(msg.level);
    dest.append(label.data(), label.data() + label.size());
  }

  // spdlog clones a formatter together with its custom flags; this one has no state to carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelLabelFlag>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  // UTC is needed because the pattern ends the time with a literal Z.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before set_pattern(), which compiles the pattern and looks up
  // custom flags while doing so.
  formatter->add_flag<LevelLabelFlag>(kLevelFlag);
  formatter->set_pattern(std::string(kPattern));
  return formatter;
}

}  // namespace dravik::core::log

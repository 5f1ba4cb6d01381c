#pragma once

#include <spdlog/common.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::log {

// Which level each log target writes at, from directives written the way
// RUST_LOG / tracing's EnvFilter are: comma-separated, each either `level`
// (the default for every target) or `target=level`, where a target applies to
// itself and to everything below it on `::` boundaries ("dravik_server" covers
// "dravik_server::auth::jwt" but not "dravik_serverx"). The longest matching
// target wins; for the same target the later directive wins. A bare `target`
// means trace for that target. Levels are off, error, warn, info, debug and
// trace in any letter case.
//
// Without directives everything logs at error; with directives, a target no
// directive matches and no default covers is off.
class LevelFilter {
 public:
  // Refuses the text with one sentence naming the faulty directive.
  static std::expected<LevelFilter, std::string> parse(std::string_view text);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };

  LevelFilter() = default;

  spdlog::level::level_enum default_level_ = spdlog::level::err;
  std::vector<Directive> directives_;
};

}  // namespace dravik::core::log

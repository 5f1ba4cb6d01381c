/*
 * Parses a comma-separated list of log directives into a LevelFilter and answers which level a
 * target gets. parse() stops at the first faulty directive, so a filter exists only when the whole
 * text was accepted. level_for() then scans the stored directives in the order they were written
 * and falls back to the default level.
 */
#include "core/log/level_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace dravik::core::log {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view kSeparator = "::";
constexpr std::string_view kBlank = " \t\r\n";

struct NamedLevel {
  std::string_view name;
  level_enum level;
};

constexpr std::array kLevelNames{
    NamedLevel{"off", level_enum::off},     NamedLevel{"error", level_enum::err},
    NamedLevel{"warn", level_enum::warn},   NamedLevel{"info", level_enum::info},
    NamedLevel{"debug", level_enum::debug}, NamedLevel{"trace", level_enum::trace},
};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Plain ASCII folding, independent of the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<level_enum> parse_level(std::string_view text) {
  for (const NamedLevel& named : kLevelNames) {
    // Only the input is folded, so the names in kLevelNames must stay lower-case.
    if (std::ranges::equal(text, named.name, {}, lower)) {
      return named.level;
    }
  }
  return std::nullopt;
}

// Rust-style module paths; anything else (spaces, span filters in brackets,
// regular expressions after '/') is not part of the supported syntax.
bool is_valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// The prefix must end the target or be followed by "::". For "a::b", "a" covers "a::b::c" but
// "a::b" does not cover "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  return target.starts_with(directive_target) &&
         (target.size() == directive_target.size() ||
          target.substr(directive_target.size()).starts_with(kSeparator));
}

}  // namespace

std::expected<LevelFilter, std::string> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  std::optional<level_enum> default_level;
  bool any_directive = false;

  for (std::string_view rest = text; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view directive = trim(rest.substr(0, comma));
    // For "info,a=debug" the comma is at 4 and the rest becomes "a=debug". Empty pieces, as in
    // "info,,", are skipped and do not count as directives.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (directive.empty()) {
      continue;
    }
    any_directive = true;

    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Level names are tried before targets, so a bare "info" sets the default and can't name a
      // target. If several bare levels are given, the last one stands.
      if (auto level = parse_level(directive)) {
        default_level = *level;
      } else if (is_valid_target(directive)) {
        filter.directives_.push_back({std::string(directive), level_enum::trace});
      } else {
        return std::unexpected(fmt::format("Invalid log directive '{}'.", directive));
      }
      continue;
    }

    const std::string_view target = trim(directive.substr(0, equals));
    // Everything after the first '=' is level text, so "a=b=c" is refused for the unknown level
    // "b=c".
    const std::string_view level_text = trim(directive.substr(equals + 1));
    if (!is_valid_target(target)) {
      return std::unexpected(fmt::format("Invalid log target in directive '{}'.", directive));
    }
    const auto level = parse_level(level_text);
    if (!level) {
      return std::unexpected(
          fmt::format("Unknown log level '{}' in directive '{}'.", level_text, directive));
    }
    filter.directives_.push_back({std::string(target), *level});
  }

  // "a=debug" alone leaves other targets off, while blank text leaves them at error.
  filter.default_level_ = default_level.value_or(any_directive ? level_enum::off : level_enum::err);
  return filter;
}

level_enum LevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& directive : directives_) {
    // With >= a later directive of equal length replaces the earlier one. Two covering targets of
    // equal length are the same text, since both are prefixes of the target.
    if (covers(directive.target, target) &&
        (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best != nullptr ? best->level : default_level_;
}

}  // namespace dravik::core::log

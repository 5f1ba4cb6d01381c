/*
 * Classifies one console line at a time, keeping no state between lines. The log prefix is cut off
 * first, then the remaining message is tested for readiness and after that for the phrases in
 * kEventPatterns. The text before a matched phrase must pass as a player name, which stops longer
 * sentences containing the phrase from counting as events.
 */
#include "server/process/console_line_parser.hpp"

#include <array>
#include <utility>

#include "core/text/whitespace.hpp"

namespace dravik::server::process {
namespace {

constexpr std::string_view kServerThreadPrefix = "[Server thread/INFO]: ";
constexpr std::string_view kServerThreadLoggerPrefix = "[Server thread/INFO] [";
constexpr std::string_view kLoggerEnd = "]: ";
constexpr std::string_view kMainThreadPrefix = "[main/INFO]: ";

constexpr std::string_view kReadyStart = "Done (";
constexpr std::string_view kReadyHint = "For help, type";

constexpr std::size_t kMaxNameLength = 16;

struct EventPattern {
  std::string_view text;
  PlayerEventKind kind;
};
// Searched in this order; the first one present decides.
constexpr std::array kEventPatterns{
    EventPattern{" joined the game", PlayerEventKind::joined},
    EventPattern{" left the game", PlayerEventKind::left},
    EventPattern{" lost connection:", PlayerEventKind::left},
};

// The marker may stand anywhere in the line, so a timestamp before it needs no parsing. The result
// is a view into the caller's text and lives no longer than that.
std::optional<std::string_view> rest_after(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + marker.size());
}

bool is_readiness(std::string_view message) {
  return message.starts_with(kReadyStart) && message.find(kReadyHint) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> extract_server_message(std::string_view line) {
  if (auto message = rest_after(line, kServerThreadPrefix)) return message;
  // The logger's name is skipped up to the first "]: ", so "minecraft/DedicatedServer]: Done
  // (5.1s)!" leaves "Done (5.1s)!". Without that end mark the answer is none, and the main thread
  // prefix is not tried.
  if (auto after_logger = rest_after(line, kServerThreadLoggerPrefix)) return rest_after(*after_logger, kLoggerEnd);
  return rest_after(line, kMainThreadPrefix);
}

bool is_valid_player_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<PlayerEvent> parse_player_event(std::string_view line) {
  if (line.empty() || line.front() == '<') return std::nullopt;
  const auto message = extract_server_message(line);
  if (!message || message->empty()) return std::nullopt;
  if (message->front() == '<' || message->front() == '[') return std::nullopt;
  if (is_readiness(*message)) return PlayerEvent{PlayerEventKind::ready, {}};

  for (const auto& pattern : kEventPatterns) {
    // Text after the phrase is ignored, such as the reason following " lost connection:".
    const auto at = message->find(pattern.text);
    if (at == std::string_view::npos) continue;
    auto name = core::text::trim(message->substr(0, at));
    // A bad name ends the search instead of trying the next phrase: "Big Steve joined the game"
    // gives no event because of the space.
    if (!is_valid_player_name(name)) return std::nullopt;
    return PlayerEvent{pattern.kind, std::move(name)};
  }
  return std::nullopt;
}

}  // namespace dravik::server::process

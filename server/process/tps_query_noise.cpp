/*
 * Decides whether a console message was caused by a tick query and can be hidden. The caller first
 * strips the log prefix with tps_console_message, since most checks look at the start of the
 * message. Chat is ruled out before anything else; then come echoes of the queries, known openings
 * of answers and finally phrases found anywhere. All comparisons are case-sensitive.
 */
#include "server/process/tps_query_noise.hpp"

#include <algorithm>
#include <array>

#include "core/text/whitespace.hpp"

namespace dravik::server::process {
namespace {

constexpr std::string_view kLogPrefixEnd = "]: ";
constexpr std::string_view kCommandMarker = "<--[HERE]";

constexpr std::array<std::string_view, 3> kQueryCommands{"tick query", "forge tps", "spark tps"};

constexpr std::array<std::string_view, 10> kAnswerStarts{
    "The tick rate is",
    "[Server: The tick rate is",
    "Target tick rate:",
    "[Server: Target tick rate:",
    "Dim ",
    "Overall :",
    // The modern answer: status line, second half of the rate line, percentiles.
    "The game is ",
    "Average time per tick:",
    "Percentiles: P50:",
    "[Server: Percentiles: P50:",
};

// These may stand anywhere in the message, whereas the texts above must open it.
constexpr std::array<std::string_view, 3> kAnswerParts{
    "average tick time:",
    "Unknown or incomplete command",
    "Incorrect argument for command",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The game repeats a refused command before "<--[HERE]", cut to its last ten
// characters behind "..." when longer.
constexpr std::string_view kCutMark = "...";

bool is_echo_of(std::string_view message, std::string_view command) {
  // Every string ends with an empty one, so without this check any refused command would count as
  // an echo.
  if (command.empty()) return false;
  if (message == command) return true;
  if (message.size() == command.size() + 1 && message.front() == '/' && message.substr(1) == command) return true;
  if (!message.ends_with(kCommandMarker)) return false;
  const auto echoed = message.substr(0, message.size() - kCommandMarker.size());
  if (echoed.ends_with(command)) return true;
  // For a command "execute tick query" the game shows "...tick query<--[HERE]"; what follows the
  // dots is the command's ending. The size test demands at least one character after the dots, as
  // an empty rest would match every command.
  return echoed.size() > kCutMark.size() && echoed.starts_with(kCutMark) &&
         command.ends_with(echoed.substr(kCutMark.size()));
}

}  // namespace

std::string tps_console_message(std::string_view line) {
  const std::string trimmed = core::text::trim(line);
  // The first marker counts: "[12:00:00] [Server thread/INFO]: The tick rate is 20" leaves "The
  // tick rate is 20", and a later "]: " stays part of the message.
  const auto at = trimmed.find(kLogPrefixEnd);
  if (at == std::string::npos) return trimmed;
  return core::text::trim(std::string_view(trimmed).substr(at + kLogPrefixEnd.size()));
}

bool is_chat_message(std::string_view message) {
  return message.starts_with('<') || message.starts_with("[Not Secure] <");
}

bool is_tps_answer_noise(std::string_view message, std::string_view own_command) {
  // Chat is tested first so that a player quoting an answer, as in "<Steve> average tick time:",
  // is not hidden.
  if (message.empty() || is_chat_message(message)) return false;
  if (is_echo_of(message, own_command)) return true;
  if (std::ranges::any_of(kQueryCommands, [&](std::string_view command) { return is_echo_of(message, command); })) {
    return true;
  }
  if (std::ranges::any_of(kAnswerStarts, [&](std::string_view start) { return message.starts_with(start); })) {
    return true;
  }
  if (std::ranges::any_of(kAnswerParts, [&](std::string_view part) { return contains(message, part); })) {
    return true;
  }
  // Both phrases are required; either one alone is not taken for the Forge answer.
  return contains(message, "Mean tick time:") && contains(message, "Mean TPS:");
}

}  // namespace dravik::server::process

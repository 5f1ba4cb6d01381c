// players.json: read without crashing; the written form is stable.

#include "fuzz/fuzz_check.hpp"
#include "server/process/player_tracker.hpp"

namespace process = dravik::server::process;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = process::parse_player_history(std::string(dravik::fuzz::as_text(data, size)));
  if (!entries) return 0;
  const std::string text = process::serialize_player_history(*entries);
  auto again = process::parse_player_history(text);
  check(again.has_value() && process::serialize_player_history(*again) == text,
        "players.json reads back its own text");
  return 0;
}

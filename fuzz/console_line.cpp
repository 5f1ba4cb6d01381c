// Console lines: the message extractor and the player event reader. A join
// or leave always names a valid player, and the message is part of the line.

#include "fuzz/fuzz_check.hpp"
#include "server/process/console_line_parser.hpp"

namespace process = dravik::server::process;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = dravik::fuzz::as_text(data, size);
  if (auto message = process::extract_server_message(line)) {
    check(message->data() >= line.data() && message->data() + message->size() <= line.data() + line.size(),
          "the message lies within the line");
  }
  if (auto event = process::parse_player_event(line)) {
    if (event->kind == process::PlayerEventKind::ready) {
      check(event->name.empty(), "readiness names nobody");
    } else {
      check(process::is_valid_player_name(event->name), "joins and leaves name a valid player");
    }
  }
  return 0;
}

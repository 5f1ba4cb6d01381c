#pragma once

#include <string>
#include <string_view>

namespace dravik::server::process {

// The message of a console line for the tick-query checks: the trimmed text
// after the first "]: ", or the whole trimmed line (continuation lines carry
// no log prefix).
std::string tps_console_message(std::string_view line);

// Chat ("<Steve> ..." , "[Not Secure] <Steve> ...") never counts as an answer.
bool is_chat_message(std::string_view message);

// True when the message belongs to the answer of a tick query or is the
// echo of, or the game's complaint about, such a query; `own_command` is the
// query the panel sent (e.g. "tick query"), recognised besides the fixed ones.
bool is_tps_answer_noise(std::string_view message, std::string_view own_command);

}  // namespace dravik::server::process

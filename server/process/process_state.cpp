/*
 * Builds the errors of the process operations and turns them into text. The factories pair each
 * kind with its sentence, and only io also keeps a system code.
 */
#include "server/process/process_state.hpp"

#include <utility>

namespace dravik::server::process {

ProcessError ProcessError::already_running() { return {Kind::AlreadyRunning, std::string(kServerAlreadyRunning), {}}; }
ProcessError ProcessError::not_running() { return {Kind::NotRunning, std::string(kServerNotRunning), {}}; }
ProcessError ProcessError::message(std::string sentence) { return {Kind::Message, std::move(sentence), {}}; }
ProcessError ProcessError::io(std::error_code code) { return {Kind::Io, code.message(), code}; }
ProcessError ProcessError::io_message(std::string sentence) { return {Kind::Io, std::move(sentence), {}}; }

// The two fixed kinds yield their constant sentence whatever `text` holds; the others return
// `text` itself.
std::string process_error_message(const ProcessError& error) {
  switch (error.kind) {
    case ProcessError::Kind::AlreadyRunning:
      return std::string(kServerAlreadyRunning);
    case ProcessError::Kind::NotRunning:
      return std::string(kServerNotRunning);
    case ProcessError::Kind::Message:
    case ProcessError::Kind::Io:
      return error.text;
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return error.text;
}

}  // namespace dravik::server::process

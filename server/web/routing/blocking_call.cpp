/*
 * Supplies the user-facing sentences for failed blocking calls and the log entry for exceptions
 * that escape them.
 */
#include "server/web/routing/blocking_call.hpp"

#include "core/log/logging.hpp"

namespace dravik::server::web::routing {

std::string_view describe(BlockingCallError error) {
  switch (error) {
    case BlockingCallError::Busy:
      return "The server is busy. Please try again in a moment.";
    case BlockingCallError::Failed:
      return "The request failed unexpectedly.";
  }
  // Reached only by a value outside the enumerators.
  return "The request failed unexpectedly.";
}

namespace detail {

// Called inside the catch handlers of invoke_guarded(), which then returns Failed.
void log_escaped_exception(const char* what) {
  core::log::logger("dravik_server::web")->error("Blocking call failed: {}", what);
}

}  // namespace detail

}  // namespace dravik::server::web::routing

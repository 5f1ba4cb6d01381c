/*
 * Counts a response's bytes against a cap and passes each accepted chunk to the subclass,
 * recording why a transfer had to stop.
 */
#include "core/net/body_sink.hpp"

namespace dravik::core::net {

bool BodySink::accept(std::string_view bytes) {
  // Subtracting cannot wrap, as received_ never exceeds cap_, whereas adding the sizes could.
  if (bytes.size() > cap_ - received_) {
    failure_ = Failure::TooLarge;
    return false;
  }
  received_ += bytes.size();
  if (!store(bytes)) {
    failure_ = Failure::StoreFailed;
    return false;
  }
  return true;
}

bool BodySink::restart() {
  received_ = 0;
  failure_ = Failure::None;
  if (!clear()) {
    failure_ = Failure::StoreFailed;
    return false;
  }
  return true;
}

bool MemoryBodySink::store(std::string_view bytes) {
  body_.append(bytes);
  return true;
}

bool MemoryBodySink::clear() {
  body_.clear();
  return true;
}

}  // namespace dravik::core::net

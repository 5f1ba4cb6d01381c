/*
 * Turns an ExportError into one sentence: a fixed prefix chosen by kind, followed by the carried
 * message.
 */
#include "core/export/export_error.hpp"

#include <fmt/format.h>

namespace dravik::core::export_ {

std::string ExportError::display() const {
  switch (kind) {
    case Kind::io: return fmt::format("I/O error during compression/decompression: {}", message);
    case Kind::base64: return fmt::format("Base64 decoding failed: {}", message);
    case Kind::json: return fmt::format("JSON serialization/deserialization failed: {}", message);
    // Leaves the switch for the return below, which also gives the function a result after the
    // switch.
    case Kind::invalid_format: break;
  }
  return fmt::format("Invalid share code format: {}", message);
}

}  // namespace dravik::core::export_

#pragma once

// The error of share codes and snapshots.

#include <string>

namespace dravik::core::export_ {

struct ExportError {
  enum class Kind { io, base64, json, invalid_format };

  Kind kind = Kind::invalid_format;
  std::string message;  // the carried error's own text

  static ExportError io(std::string message) { return {Kind::io, std::move(message)}; }
  static ExportError base64(std::string message) { return {Kind::base64, std::move(message)}; }
  static ExportError json(std::string message) { return {Kind::json, std::move(message)}; }
  static ExportError invalid_format(std::string message) { return {Kind::invalid_format, std::move(message)}; }

  // "I/O error during compression/decompression: {}", "Base64 decoding
  // failed: {}", "JSON serialization/deserialization failed: {}" or
  // "Invalid share code format: {}".
  std::string display() const;

  friend bool operator==(const ExportError&, const ExportError&) = default;
};

}  // namespace dravik::core::export_

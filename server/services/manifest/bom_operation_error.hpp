#pragma once

#include <string>

namespace dravik::server::services {

// The failure of a manifest operation, with the sentence the user sees. The
// HTTP layer answers invalid with 400, not_found with 404 and io with 500.
struct BomOperationError {
  enum class Kind { invalid, not_found, io };

  Kind kind = Kind::io;
  std::string message;

  static BomOperationError invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
  static BomOperationError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
  static BomOperationError io(std::string message) { return {Kind::io, std::move(message)}; }

  friend bool operator==(const BomOperationError&, const BomOperationError&) = default;
};

}  // namespace dravik::server::services

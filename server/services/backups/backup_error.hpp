#pragma once

#include <string>

#include "core/model/instance_error.hpp"

namespace dravik::server::services {

// The error of a backup run or a restore; its text is the bare message.
// The endpoints answer NotFound 404, Conflict 409, Invalid 400, TooLarge 413
// (the instance holds more than a restore accepts) and Io 500.
struct BackupError {
  enum class Kind { NotFound, Conflict, Invalid, Io, TooLarge };

  Kind kind = Kind::Io;
  std::string message;

  static BackupError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static BackupError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static BackupError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static BackupError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static BackupError too_large(std::string message) { return {Kind::TooLarge, std::move(message)}; }

  friend bool operator==(const BackupError&, const BackupError&) = default;
};

// A registry error met while looking the instance up: NotFound stays
// NotFound, an invalid request becomes Invalid, the busy sentence of an
// operation mark stays a Conflict, TooLarge stays TooLarge, anything else is
// Io.
BackupError backup_error_from(const core::model::InstanceError& error);

}  // namespace dravik::server::services

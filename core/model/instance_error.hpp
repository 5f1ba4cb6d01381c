#pragma once

#include <string>
#include <system_error>

namespace dravik::core::model {

// The error of every instance-registry operation. Request handlers answer
// NotFound, Conflict, Invalid, TooLarge and Io with 404, 409, 400, 413 and
// 500. TooLarge: what was asked for would hold more than the panel accepts.
struct InstanceError {
  enum class Kind { NotFound, Conflict, Invalid, TooLarge, Io };

  Kind kind = Kind::Io;
  std::string message;  // one English sentence (for Io: the system's text)
  std::error_code code;  // the system's error, when an Io error came from one

  static InstanceError not_found(std::string message);
  static InstanceError conflict(std::string message);
  static InstanceError invalid(std::string message);
  static InstanceError too_large(std::string message);
  static InstanceError io(std::string message);
  static InstanceError io(std::error_code code);

  friend bool operator==(const InstanceError&, const InstanceError&) = default;
};

// The error's text as shown to the user.
const std::string& fmt_instance_error(const InstanceError& error);

}  // namespace dravik::core::model

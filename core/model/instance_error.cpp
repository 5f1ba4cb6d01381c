/*
 * Builds each kind of instance error through a named factory, leaving `code` empty unless a system
 * error is passed in.
 */
#include "core/model/instance_error.hpp"

#include <utility>

namespace dravik::core::model {

InstanceError InstanceError::not_found(std::string message) { return {Kind::NotFound, std::move(message), {}}; }
InstanceError InstanceError::conflict(std::string message) { return {Kind::Conflict, std::move(message), {}}; }
InstanceError InstanceError::invalid(std::string message) { return {Kind::Invalid, std::move(message), {}}; }
InstanceError InstanceError::too_large(std::string message) { return {Kind::TooLarge, std::move(message), {}}; }
InstanceError InstanceError::io(std::string message) { return {Kind::Io, std::move(message), {}}; }
// Keeps the code beside its text, so callers can still test which system error it was.
InstanceError InstanceError::io(std::error_code code) { return {Kind::Io, code.message(), code}; }

// The reference points into `error` and lasts no longer than it does.
const std::string& fmt_instance_error(const InstanceError& error) { return error.message; }

}  // namespace dravik::core::model

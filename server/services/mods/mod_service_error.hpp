#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace dravik::server::services {

// The failure of a mod or pack operation, with the sentence the user sees
// (its text form is the message alone). The HTTP layer answers BadRequest
// with 400, Io with 500, Upstream with 502, Conflict with 409 and NotFound
// (the owner of the folder was deleted meanwhile) with 404.
struct ModServiceError {
  enum class Kind { BadRequest, Io, Upstream, Conflict, NotFound };

  Kind kind = Kind::Io;
  std::string message;

  static ModServiceError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ModServiceError io(const std::error_code& error) { return {Kind::Io, error.message()}; }
  static ModServiceError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ModServiceError upstream(std::string message) { return {Kind::Upstream, std::move(message)}; }
  static ModServiceError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static ModServiceError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }

  friend bool operator==(const ModServiceError&, const ModServiceError&) = default;
};

}  // namespace dravik::server::services

#pragma once

#include <string>
#include <system_error>

#include "core/archive/archive_error.hpp"

namespace dravik::server::services {

// The error of every import step. `message` is the sentence the
// administrator reads: Archive errors read "Archive error: {}" around the
// archive's sentence, Io errors "I/O error: {}" around the system's text.
struct ImportError {
  enum class Kind { InvalidInput, NotFound, Archive, Conflict, Io };

  Kind kind = Kind::Io;
  std::string message;

  static ImportError invalid_input(std::string message);
  static ImportError not_found(std::string message);
  static ImportError archive(const core::archive::ArchiveError& error);
  static ImportError conflict(std::string message);
  static ImportError io(const std::error_code& code);
  // For a system error known only by its text.
  static ImportError io(std::string system_text);

  friend bool operator==(const ImportError&, const ImportError&) = default;
};

}  // namespace dravik::server::services

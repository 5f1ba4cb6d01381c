#pragma once

#include <string>

#include "core/archive/archive_error.hpp"

namespace dravik::core::metadata {

// Why a pack archive was refused by the pack check.
struct PackError {
  enum class Kind { Archive, Zip, SecurityViolation, Empty };

  Kind kind = Kind::Empty;
  archive::ArchiveError archive{};  // Archive
  std::string zip_error{};          // Zip: the reader's sentence
  std::string entry{};              // SecurityViolation
  std::string reason{};             // SecurityViolation

  std::string text() const;
};

}  // namespace dravik::core::metadata

/*
 * Gives each import error its kind and its message: three kinds keep the caller's sentence
 * unchanged, the other two put a fixed prefix before the underlying error's text.
 */
#include "server/services/import/import_error.hpp"

#include <utility>

namespace dravik::server::services {

ImportError ImportError::invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
ImportError ImportError::not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
ImportError ImportError::archive(const core::archive::ArchiveError& error) {
  return {Kind::Archive, "Archive error: " + core::archive::fmt_archive_error(error)};
}
ImportError ImportError::conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
// Only the text of the code is kept, so a caller cannot branch on it afterwards.
ImportError ImportError::io(const std::error_code& code) { return {Kind::Io, "I/O error: " + code.message()}; }
ImportError ImportError::io(std::string system_text) { return {Kind::Io, "I/O error: " + std::move(system_text)}; }

}  // namespace dravik::server::services

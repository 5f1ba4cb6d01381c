#include "server/services/import/import_error.hpp"

namespace dravik::server::services {

ImportError ImportError::invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
ImportError ImportError::not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
ImportError ImportError::archive(const core::archive::ArchiveError&) { return {Kind::Archive, "Archive error: "}; }
ImportError ImportError::conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
ImportError ImportError::io(const std::error_code& code) { return {Kind::Io, "I/O error: " + code.message()}; }
ImportError ImportError::io(std::string system_text) { return {Kind::Io, "I/O error: " + system_text}; }

}  // namespace dravik::server::services

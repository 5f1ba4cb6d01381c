/*
 * Builds the writer for a store's file: the returned function keeps the mode by value and passes
 * on only the error's message text.
 */
#include "server/auth/record_writer.hpp"

#include "core/fs/atomic_file.hpp"

namespace dravik::server::auth {

RecordWriter atomic_record_writer(mode_t mode) {
  return [mode](const std::filesystem::path& path, std::string_view text) -> std::expected<void, std::string> {
    if (auto written = core::fs::write_file_atomic(path, text, mode); !written) {
      return std::unexpected(written.error().message());
    }
    return {};
  };
}

}  // namespace dravik::server::auth

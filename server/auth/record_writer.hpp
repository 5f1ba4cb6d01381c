#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace dravik::server::auth {

// Writes a store's whole file; error: the system's sentence. A seam so tests
// can hold a save in progress and see who waits for it.
using RecordWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

// The real writer: an atomic replace (core::fs::write_file_atomic) with `mode`.
RecordWriter atomic_record_writer(mode_t mode);

}  // namespace dravik::server::auth

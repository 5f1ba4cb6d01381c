#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::model {

// Ids name folders, so they are checked before any path is built from them.
inline constexpr std::size_t kMaxInstanceIdLength = 64;

// 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool is_valid_instance_id(std::string_view id);

// An id for a created instance: 8 lower-case hexadecimal digits, the first
// four bytes of a random version-4 UUID. No uniqueness check here.
std::string new_instance_id();
// An id for a clone: a random UUID in its 36-character hyphenated form.
std::string new_clone_instance_id();

// `instances_dir`/`id`, or none when the id is not a valid instance id.
std::optional<std::filesystem::path> instance_folder(const std::filesystem::path& instances_dir,
                                                     std::string_view id);

}  // namespace dravik::core::model

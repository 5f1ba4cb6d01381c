#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace dravik::core::fs {

// The mount points this process sees at `folder` or anywhere below it, as
// paths relative to `folder` ("." for the folder itself), in the order the
// system's mount table lists them. A folder that does not exist holds none.
// Error: a sentence saying why the folder or the mount table could not be
// read (no host path in it).
std::expected<std::vector<std::filesystem::path>, std::string> mount_points_within(
    const std::filesystem::path& folder);

}  // namespace dravik::core::fs

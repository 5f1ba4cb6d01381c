#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::instance {

// What a change that would move or remove the folders `within` of an
// instance (paths relative to its folder `instance_folder`; "." for the
// folder itself) says when mount points lie at or inside them: "{refused}:
// {places} is a mount point; unmount it first", each place named as the user
// sees the instance ("world/region in its server folder", "its folder"). A
// rename would carry an operator's mount along and a removal would empty
// what it could of it, so such a change is refused before anything moves.
// None when no mount lies there, or when the mount table cannot be read
// (logged): a removal never enters another mount anyway.
std::optional<std::string> mount_refusal(const std::filesystem::path& instance_folder,
                                         const std::vector<std::filesystem::path>& within, std::string_view refused);

}  // namespace dravik::server::instance

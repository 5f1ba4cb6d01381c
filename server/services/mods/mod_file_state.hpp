#pragma once

#include <filesystem>
#include <string_view>

namespace dravik::server::services {

// A disabled mod is its jar renamed to "<name>.disabled" in the same folder.
inline constexpr std::string_view kDisabledSuffix = ".disabled";

// Where a mod's file is: the plain jar (enabled), only its ".disabled" copy,
// or nowhere.
struct ModFileState {
  enum class Kind { enabled, disabled, not_found };

  Kind kind = Kind::not_found;
  std::filesystem::path path;  // the file found; empty when not found
};

// Looks `filename` up in `mods_dir`: the plain name first, then the name with
// ".disabled". A name that would lead out of the folder, or an entry that is
// not a regular file, is not found.
ModFileState resolve_mod_file(const std::filesystem::path& mods_dir, std::string_view filename);

}  // namespace dravik::server::services

#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace dravik::core::fs {

// Whether `name` is one the panel gives a file it is still writing: the
// atomic writer's ".<name>.tmp-XXXXXX", the exclusive writer's
// ".exclusive.tmp-XXXXXX", TempFile's ".tmp.<random>" and the exporter's
// ".publish-XXXXXX". A kill between writing such a file and renaming it into
// place leaves it behind; nothing ever reads it back.
bool is_temporary_name(std::string_view name);

// Removes every regular file with a temporary name beneath `root`, walking
// by descriptors without following links (a link is never followed out, nor
// a folder swapped for one mid-walk), at most `max_depth` folders deep.
// Returns how many were removed; folders that cannot be read are skipped.
std::size_t remove_temporaries_beneath(const std::filesystem::path& root, int max_depth = 32);

}  // namespace dravik::core::fs

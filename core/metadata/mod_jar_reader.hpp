#pragma once

#include <expected>
#include <filesystem>

#include "core/fs/confined_path.hpp"
#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

inline constexpr std::size_t kMaxMetadataBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxNestedJarBytes = 50 * 1024 * 1024;
// What the walk over nested jars decompresses in all: without it a jar of a
// few MiB listing hundreds of 50 MiB entries holds a worker for minutes.
inline constexpr std::size_t kMaxNestedWalkBytes = 256 * 1024 * 1024;

// Who a mod jar says it is: fabric.mod.json, META-INF/neoforge.mods.toml,
// META-INF/mods.toml or mcmod.info at the top, else a jar nested under
// META-INF/jarjar/ or META-INF/jars/, else a library declared by its manifest.
// Every read is capped; the archive is treated as hostile. Blocks on the file.
std::expected<ModMetadata, ModMetadataError> read_mod_jar_metadata(const std::filesystem::path& jar);

// The same for a jar already open; `path` names it (its stem is a library's id).
std::expected<ModMetadata, ModMetadataError> read_mod_jar_metadata(fs::OwnedFd jar, const std::filesystem::path& path);

// The last component of `path` without its extension, as UTF-8 (invalid
// sequences replaced); empty when the path has no last component.
std::string file_stem(const std::filesystem::path& path);

}  // namespace dravik::core::metadata

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::core::backup {

inline constexpr std::size_t kTarRecordBytes = 512;
inline constexpr std::size_t kTarNameField = 100;
// Sizes and times from 8^11 on no longer fit 11 octal digits.
inline constexpr std::uint64_t kTarOctalLimit = 1ULL << 33;
inline constexpr std::string_view kTarLongLinkName = "././@LongLink";
// What a header keeps of a file's mode: read, write and execute for owner,
// group and others; never set-user-ID, set-group-ID or sticky.
inline constexpr std::uint32_t kTarPermissionBits = 0777;

using TarRecord = std::array<std::uint8_t, kTarRecordBytes>;

// A regular file's header: `name` is cut to the name field (at a character
// boundary when longer), the permission bits of `mode`, uid and gid left
// empty, `mtime` 0 when negative. Sizes and times of 8 GiB seconds or more
// take the base-256 form.
TarRecord tar_file_header(std::string_view name, std::uint64_t size, std::int64_t mtime, std::uint32_t mode);

// A symbolic link's header: `target` is the link's text, cut to the link
// name field (its whole text goes in a long-link entry before it when longer).
TarRecord tar_symlink_header(std::string_view name, std::string_view target, std::int64_t mtime);

// The header of the long-name entry that precedes a file whose name passes
// the name field; its content is the name and one NUL. `type` 'K' makes it
// the long-link entry that carries a link's text instead.
TarRecord tar_long_name_header(std::size_t name_length, char type = 'L');

// Everything that precedes a file's bytes: the long-name entry (header and
// padded name) when the name needs one, then the file's header.
std::string tar_entry_prefix(std::string_view name, std::uint64_t size, std::int64_t mtime, std::uint32_t mode);

// A symbolic link's whole entry: the long-link and long-name entries it
// needs, then its header. A link has no content of its own.
std::string tar_symlink_entry(std::string_view name, std::string_view target, std::int64_t mtime);

// The zero bytes that pad `size` bytes of content to whole records.
std::size_t tar_padding(std::uint64_t size);

// An entry's name from its path below the archived folder (components joined
// by "/"): ill-formed UTF-8 replaced by U+FFFD, backslashes turned into "/".
std::string tar_entry_name(std::string_view relative_path);

}  // namespace dravik::core::backup

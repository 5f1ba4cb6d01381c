/*
 * Finds the metadata file of a resource or shader pack, be it a folder or a ZIP, and hands its
 * text to the parsers of pack_metadata. Each reader settles folder or archive first, then picks
 * one file, reads at most kMaxMetadataBytes of it and checks that it is UTF-8. A pack without such
 * a file, or one that is not a ZIP, yields a version guessed from the file name, while a chosen
 * file that cannot be read is an error. Searches in an archive move the one cursor of its reader,
 * so each starts with a rewind.
 */
#include "core/metadata/pack_extractor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs/confined_path.hpp"
#include "core/metadata/jar_archive.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/metadata/pack_metadata.hpp"
#include "core/metadata/version_guess.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::metadata {
namespace {

namespace stdfs = std::filesystem;
using Text = std::expected<std::string, ModMetadataError>;

constexpr std::string_view kPackMcmeta = "pack.mcmeta";
constexpr std::string_view kShadersProperties = "shaders.properties";
constexpr std::array<std::string_view, 2> kShaderSourceEndings = {".fsh", ".vsh"};
constexpr std::array<std::string_view, 2> kFolderShaderFiles = {"shaders/shaders.properties", "shaders.properties"};

// A path ending in a slash has an empty filename(), and "." or ".." name no pack, so these give
// none and no version is guessed. Other names may hold arbitrary bytes on Linux, hence the lossy
// conversion.
std::optional<std::string> pack_file_name(const stdfs::path& pack) {
  const std::string name = pack.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::from_utf8_lossy(name);
}

Text utf8_text(std::string bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(ModMetadataError::io(std::string(kInvalidUtf8)));
  return bytes;
}

// A file inside a pack folder, never followed out of it.
Text read_folder_file(const stdfs::path& folder, std::string_view relative) {
  auto fd = fs::open_beneath_for_reading(folder, relative);
  if (!fd) return std::unexpected(ModMetadataError::io(fd.error().message));
  std::string bytes;
  char buffer[64 * 1024];
  // Each read asks for no more than the room left, so bytes never grows past kMaxMetadataBytes; a
  // longer file is cut there without an error.
  while (bytes.size() < kMaxMetadataBytes) {
    const ssize_t n = ::read(fd->get(), buffer, std::min(sizeof buffer, kMaxMetadataBytes - bytes.size()));
    // A signal may interrupt a read before it delivers data; that is no failure, so the same read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ModMetadataError::io(std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return utf8_text(std::move(bytes));
}

// The error_code overload answers false for a missing or unreachable path instead of throwing. It
// follows symbolic links, so a link can pass here; staying inside the folder is left to the open
// in read_folder_file.
bool regular_file_in(const stdfs::path& folder, std::string_view relative) {
  std::error_code error;
  return stdfs::is_regular_file(folder / relative, error);
}

Text read_entry_text(JarArchive& archive, const archive::ZipEntry& entry) {
  auto bytes = archive.read_prefix(entry, kMaxMetadataBytes);
  if (!bytes) return std::unexpected(ModMetadataError::io(std::move(bytes.error())));
  return utf8_text(std::move(*bytes));
}

// Matches the file at the top or in a folder, in any ASCII case: "MyPack/PACK.MCMETA" is named
// "pack.mcmeta", but "oldpack.mcmeta" is not, as no slash precedes the match. Only the entry name
// is lowered, so `file` must be lower case already. The size test comes first to keep the index
// from wrapping below zero.
bool named(const archive::ZipEntry& entry, std::string_view file) {
  const std::string lowered = text::ascii_lower(entry.name);
  return lowered == file || (lowered.size() > file.size() && lowered.ends_with(file) &&
                             lowered[lowered.size() - file.size() - 1] == '/');
}

// Opens a pack archive; none when the path is not a ZIP (the caller falls back).
std::expected<std::optional<JarArchive>, ModMetadataError> open_pack(const stdfs::path& pack) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  fs::OwnedFd fd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(ModMetadataError::io(std::strerror(errno)));
  auto archive = JarArchive::open(std::move(fd), pack.native());
  // Whatever reason the archive reader gives is dropped here; only a failing open() above reaches
  // the caller as an error.
  if (!archive) return std::optional<JarArchive>();
  return std::optional<JarArchive>(std::move(*archive));
}

// The first entry (directory order) the reader can open and `wanted` accepts.
template <class Wanted>
std::optional<archive::ZipEntry> first_entry(JarArchive& archive, const Wanted& wanted) {
  auto& reader = archive.reader();
  reader.rewind();
  for (;;) {
    auto entry = reader.next_entry();
    // A directory read error ends the search just as the last entry does, so callers see both as
    // "not found".
    if (!entry || !*entry) return std::nullopt;
    // The name is tested before the entry is opened, so unwanted entries cost no open. One that
    // matches but cannot be opened is passed over for a later match.
    if (!(*entry)->is_directory() && wanted(**entry) && reader.open_entry(**entry)) return std::move(**entry);
  }
}

}  // namespace

std::expected<PackMetadata, ModMetadataError> read_resource_pack_metadata(const stdfs::path& pack) {
  return read_resource_pack_metadata(pack, pack_file_name(pack));
}

std::expected<PackMetadata, ModMetadataError> read_resource_pack_metadata(const stdfs::path& pack,
                                                                          const std::optional<std::string>& file_name) {
  const auto fallback = [&] {
    return PackMetadata{.description = std::nullopt,
                        .version = file_name ? version_from_file_name(*file_name) : std::nullopt,
                        .pack_format = std::nullopt};
  };
  std::error_code error;
  // A missing path is not a directory either, so it falls through to open_pack, which reports the
  // errno.
  if (stdfs::is_directory(pack, error)) {
    if (!regular_file_in(pack, kPackMcmeta)) return fallback();
    auto text = read_folder_file(pack, kPackMcmeta);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_pack_mcmeta(*text, file_name);
  }
  auto archive = open_pack(pack);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (!*archive) return fallback();
  const auto entry = first_entry(**archive, [](const archive::ZipEntry& e) { return named(e, kPackMcmeta); });
  if (!entry) return fallback();
  auto text = read_entry_text(**archive, *entry);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_pack_mcmeta(*text, file_name);
}

std::expected<ShaderPackMetadata, ModMetadataError> read_shader_pack_metadata(const stdfs::path& pack) {
  return read_shader_pack_metadata(pack, pack_file_name(pack));
}

std::expected<ShaderPackMetadata, ModMetadataError> read_shader_pack_metadata(
    const stdfs::path& pack, const std::optional<std::string>& file_name) {
  const auto fallback = [&] {
    return ShaderPackMetadata{.version = file_name ? version_from_file_name(*file_name) : std::nullopt,
                              .description = std::nullopt};
  };
  std::error_code error;
  if (stdfs::is_directory(pack, error)) {
    // The first candidate that exists decides: if "shaders/shaders.properties" is there but cannot
    // be read, the error is returned and the second path is not tried.
    for (const std::string_view relative : kFolderShaderFiles) {
      if (!regular_file_in(pack, relative)) continue;
      auto text = read_folder_file(pack, relative);
      if (!text) return std::unexpected(std::move(text.error()));
      return parse_shaders_properties(*text, file_name);
    }
    return fallback();
  }
  auto archive = open_pack(pack);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (!*archive) return fallback();
  JarArchive& zip = **archive;
  if (const auto entry = first_entry(zip, [](const archive::ZipEntry& e) { return named(e, kShadersProperties); })) {
    auto text = read_entry_text(zip, *entry);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_shaders_properties(*text, file_name);
  }
  // No properties file: the first shader source that mentions a version.
  auto& reader = zip.reader();
  // The search above left the cursor behind the entries it visited; without this rewind the shader
  // sources among them would be missed.
  reader.rewind();
  for (;;) {
    auto entry = reader.next_entry();
    if (!entry || !*entry) break;
    const std::string lowered = text::ascii_lower((*entry)->name);
    const bool source = std::ranges::any_of(kShaderSourceEndings, [&](auto ending) { return lowered.ends_with(ending); });
    // An entry that will not open is skipped, but one that opens and then fails to read, or is not
    // UTF-8, ends the whole search with an error.
    if (!source || (*entry)->is_directory() || !reader.open_entry(**entry)) continue;
    auto text = read_entry_text(zip, **entry);
    if (!text) return std::unexpected(std::move(text.error()));
    // A GLSL line such as "#version 330" gives nothing by itself, since 330 has no dot; the other
    // words of the source are then tried, and after them the next source.
    if (auto version = version_from_text(*text)) {
      return ShaderPackMetadata{.version = std::move(version), .description = std::nullopt};
    }
  }
  return fallback();
}

}  // namespace dravik::core::metadata

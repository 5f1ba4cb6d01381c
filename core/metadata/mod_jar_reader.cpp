/*
 * Identifies the mod in a jar by trying three sources in a fixed order: a metadata file at the top
 * level, then jars nested inside, then the manifest. The stages share one JarArchive, and each
 * returns none to pass control on; only the top-level stage can end with an error of its own.
 * Nested jars are copied into memory files and opened as archives in turn, under one byte budget
 * for the whole walk. When no stage answers, the result is an Unrecognized error.
 */
#include "core/metadata/mod_jar_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/metadata/fabric_mod_json.hpp"
#include "core/metadata/jar_archive.hpp"
#include "core/metadata/jar_icon.hpp"
#include "core/metadata/jar_manifest.hpp"
#include "core/metadata/mcmod_info.hpp"
#include "core/metadata/mods_toml.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::metadata {
namespace {

using Parsed = std::expected<ModMetadata, ModMetadataError>;

constexpr std::string_view kUnrecognized = "Unknown or unparseable mod jar: {}";
constexpr std::string_view kManifest = "META-INF/MANIFEST.MF";
constexpr std::string_view kLibraryDescription = "Library mod";
constexpr std::string_view kBothSides = "both";
constexpr std::array<std::string_view, 2> kNestedFolders = {"META-INF/jarjar/", "META-INF/jars/"};
constexpr std::size_t kCopyChunk = 256 * 1024;

// One metadata format: its file, its parser and its icon candidates (none for mcmod.info).
struct Format {
  std::string_view file;
  std::function<Parsed(std::string_view)> parse;
  std::function<std::vector<std::string>(std::string_view, std::string_view)> icons;
};

const Format kFabric{"fabric.mod.json", parse_fabric_mod_json, fabric_icon_candidates};
// Both TOML formats share a parser; the flag picks the loader reported and the file named in error
// messages.
const Format kNeoForge{"META-INF/neoforge.mods.toml", [](std::string_view t) { return parse_mods_toml(t, true); },
                       mods_toml_icon_candidates};
const Format kForge{"META-INF/mods.toml", [](std::string_view t) { return parse_mods_toml(t, false); },
                    mods_toml_icon_candidates};
const Format kLegacy{"mcmod.info", parse_mcmod_info, nullptr};

// Expects the same text the metadata was parsed from, since the icon paths are read out of it. A
// missing icon is not an error: the field just stays none.
Parsed with_icon(JarArchive& jar, const Format& format, std::string_view text, ModMetadata metadata) {
  if (format.icons) metadata.icon = icon_data_url(jar, format.icons(text, metadata.id));
  return metadata;
}

// The top-level file decides: once found, its read or parse error is the answer.
std::optional<Parsed> read_top_level(JarArchive& jar) {
  // The order is the priority: a jar holding both fabric.mod.json and META-INF/mods.toml is read
  // as Fabric.
  for (const Format* format : {&kFabric, &kNeoForge, &kForge, &kLegacy}) {
    const auto entry = jar.find(format->file);
    if (!entry) continue;
    auto text = jar.read_prefix(*entry, kMaxMetadataBytes);
    if (!text) return std::unexpected(ModMetadataError::io(std::move(text.error())));
    if (!text::is_valid_utf8(*text)) return std::unexpected(ModMetadataError::io(std::string(kInvalidUtf8)));
    auto metadata = format->parse(*text);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return with_icon(jar, *format, *text, std::move(*metadata));
  }
  return std::nullopt;
}

// Matches by prefix, so deeper folders count as well: "META-INF/jars/a/b.jar" is nested,
// "libs/b.jar" is not. Case matters in both tests.
bool is_nested_jar(std::string_view name) {
  if (!name.ends_with(".jar")) return false;
  return std::ranges::any_of(kNestedFolders, [name](std::string_view folder) { return name.starts_with(folder); });
}

// A jar's bytes are compressed already, so deflating them again gains
// little: a nested entry inflating past 20 times its size is padding or a
// bomb. The floor keeps tiny jars whole.
constexpr std::uint64_t kNestedJarRatio = 20;
// Governs entries of up to 409 compressed bytes: 409 * 20 is 8180, still under 8192.
constexpr std::uint64_t kNestedJarRatioFloor = 8 * 1024;

// The entry's first 50 MiB (at most 20 times its compressed size, and what
// is `left` of the walk's bytes, which shrinks by what is read) in a memfd,
// so a large nested jar never sits on the heap.
std::optional<fs::OwnedFd> copy_to_memory_file(JarArchive& jar, const archive::ZipEntry& entry, std::size_t& left) {
  auto stream = jar.reader().open_entry(entry);
  if (!stream) return std::nullopt;
  fs::OwnedFd memory(::memfd_create("nested.jar", MFD_CLOEXEC));
  if (!memory.valid()) return std::nullopt;
  std::vector<std::uint8_t> buffer(kCopyChunk);
  std::size_t total = 0;
  // Past the ratio only a start is held, which is no archive: passed over.
  const std::uint64_t by_ratio =
      entry.compressed_size > kMaxNestedJarBytes / kNestedJarRatio
          ? kMaxNestedJarBytes
          : std::max<std::uint64_t>(kNestedJarRatioFloor, entry.compressed_size * kNestedJarRatio);
  // The smallest bound wins: 1 MiB compressed allows 20 MiB by ratio, less if the walk has less
  // left. Above 2,621,440 compressed bytes the ratio would pass 50 MiB anyway, so the cap is used
  // directly and the multiplication cannot overflow.
  const std::size_t limit = std::min({kMaxNestedJarBytes, left, static_cast<std::size_t>(by_ratio)});
  while (total < limit) {
    // The last read is shortened so that the total never passes the limit.
    const std::size_t want = std::min(buffer.size(), limit - total);
    auto got = (*stream)->read(std::span(buffer.data(), want));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    // Charged as soon as the bytes are inflated, so an entry that fails later still uses up the
    // walk's budget.
    left -= *got;
    for (std::size_t written = 0; written < *got;) {
      // write may take fewer bytes than offered, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(memory.get(), buffer.data() + written, *got - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      written += static_cast<std::size_t>(n);
    }
    total += *got;
  }
  return memory;
}

// Inside a nested jar every failure only moves the search on.
std::optional<ModMetadata> read_nested(fs::OwnedFd memory) {
  // Goes one level deep: jars inside this one are not searched.
  auto jar = JarArchive::open(std::move(memory), "nested jar");
  if (!jar) return std::nullopt;
  // Differs from the top level: the TOML formats come before Fabric, and mcmod.info is not looked
  // for.
  for (const Format* format : {&kNeoForge, &kForge, &kFabric}) {
    const auto entry = jar->find(format->file);
    if (!entry) continue;
    std::string partial;
    auto text = jar->read_prefix(*entry, kMaxMetadataBytes, &partial);
    // An entry that fails partway may already have given up its whole document, so what was read
    // before the failure is tried as well.
    const std::string& readable = text ? *text : partial;
    if (!text::is_valid_utf8(readable)) continue;
    auto metadata = format->parse(readable);
    if (!metadata) continue;
    // with_icon always returns a value, so it is dereferenced without a check.
    return *with_icon(*jar, *format, readable, std::move(*metadata));
  }
  return std::nullopt;
}

// Opening an entry leaves the directory walk where it was.
std::optional<ModMetadata> search_nested(JarArchive& jar) {
  auto& reader = jar.reader();
  reader.rewind();
  std::size_t left = kMaxNestedWalkBytes;
  for (;;) {
    auto entry = reader.next_entry();
    // A directory error, the end of the directory and a spent budget all end the search alike,
    // leaving the manifest as the last resort.
    if (!entry || !*entry || left == 0) return std::nullopt;
    if (!is_nested_jar((*entry)->name)) continue;
    auto memory = copy_to_memory_file(jar, **entry, left);
    if (!memory) continue;
    // Jars are tried in directory order and the first with usable metadata wins.
    if (auto found = read_nested(std::move(*memory))) return found;
  }
}

std::optional<ModMetadata> read_library(JarArchive& jar, const std::filesystem::path& path) {
  const auto entry = jar.find(kManifest);
  if (!entry) return std::nullopt;
  auto text = jar.read_prefix(*entry, kMaxManifestBytes);
  if (!text || !text::is_valid_utf8(*text) || !manifest_declares_mod_type(*text)) return std::nullopt;
  // The manifest is only tested for the key, so the file name has to supply both id and name, and
  // the version stays empty.
  const std::string stem = file_stem(path);
  return ModMetadata{.id = stem,
                     .name = stem,
                     .version = {},
                     .description = std::string(kLibraryDescription),
                     .authors = {},
                     .environment = std::string(kBothSides),
                     .icon = std::nullopt,
                     .loader = ModJarLoader::Forge};
}

}  // namespace

std::string file_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  // "a.b.jar" gives "a.b"; a name whose only dot comes first, such as ".jar", is kept whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return text::from_utf8_lossy(stem);
}

std::expected<ModMetadata, ModMetadataError> read_mod_jar_metadata(const std::filesystem::path& jar) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  fs::OwnedFd fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(ModMetadataError::io(std::strerror(errno)));
  return read_mod_jar_metadata(std::move(fd), jar);
}

std::expected<ModMetadata, ModMetadataError> read_mod_jar_metadata(fs::OwnedFd fd, const std::filesystem::path& path) {
  auto jar = JarArchive::open(std::move(fd), path.native());
  if (!jar) {
    auto error = ModMetadataError::zip(archive::fmt_archive_error(jar.error()));
    // Copied by hand, because the zip factory sets only kind and message.
    error.not_zip = jar.error().not_zip;
    return std::unexpected(std::move(error));
  }
  // The optional holds an expected: a top-level file that was found but failed returns its error
  // here, and the later stages do not run.
  if (auto top = read_top_level(*jar)) return std::move(*top);
  if (auto nested = search_nested(*jar)) return std::move(*nested);
  if (auto library = read_library(*jar, path)) return std::move(*library);
  return std::unexpected(ModMetadataError::unrecognized(fmt::format(kUnrecognized, path.native())));
}

}  // namespace dravik::core::metadata

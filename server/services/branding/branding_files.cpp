/*
 * Stores, finds and removes an instance's icon and banner, each saved under its kind plus an
 * extension, such as icon.png. Lookup takes the first usable candidate in the order of
 * kBrandingExtensions and trusts the content over the extension. Storing therefore has to clear
 * the other extensions, or an older file could be found ahead of the new one.
 */
#include "server/services/branding/branding_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/digest.hpp"
#include "core/fs/atomic_file.hpp"

namespace dravik::server::services {

namespace {

constexpr std::size_t kSniffBytes = 12;

std::string file_name(BrandingKind kind, std::string_view extension) {
  return std::string(kind_name(kind)) + "." + std::string(extension);
}

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// pread until `out` is full or the file ends.
std::expected<std::size_t, std::error_code> read_at(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  // pread may return less than asked, so the loop goes on from what it has. A 5-byte file gives 5
  // and then 0, which ends it; an interrupted call is repeated.
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

void remove_branding_files(const std::filesystem::path& folder, BrandingKind kind) {
  for (const auto extension : kBrandingExtensions) {
    std::error_code ignored;
    std::filesystem::remove(folder / file_name(kind, extension), ignored);
  }
}

std::expected<std::string, std::error_code> store_branding_file(const std::filesystem::path& folder,
                                                                BrandingKind kind, core::image::ImageFormat format,
                                                                std::string_view bytes) {
  const std::string_view written = core::image::image_extension(format);
  // A failed write returns before any removal, so the previous image stays available.
  if (auto stored = core::fs::write_file_atomic(folder / file_name(kind, written), bytes); !stored) {
    return std::unexpected(stored.error());
  }
  for (const auto extension : kBrandingExtensions) {
    // Skipping the extension just written keeps the new file. After storing a webp, a leftover png
    // would win the next lookup, as png is tried first.
    if (extension == written) continue;
    std::error_code ignored;
    std::filesystem::remove(folder / file_name(kind, extension), ignored);
  }
  return core::crypto::sha1_hex(bytes);
}

std::expected<void, std::error_code> write_server_icon(const std::filesystem::path& server_dir,
                                                       std::string_view png) {
  return core::fs::write_file_atomic(server_dir / kServerIconFile, png);
}

std::optional<OpenedBranding> open_branding_file(const std::filesystem::path& folder, BrandingKind kind) {
  for (const auto extension : kBrandingExtensions) {
    const std::string name = file_name(kind, extension);
    auto opened = core::fs::open_beneath_for_reading(folder, name);
    if (!opened) continue;
    struct stat info {};
    // fstat asks about the opened descriptor, not the path, so the type and size belong to the
    // very file that is read and returned.
    if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    char head[kSniffBytes];
    // Reading by explicit offset leaves the descriptor's own position at the start for whoever
    // receives it.
    auto got = read_at(opened->get(), head, sizeof head, 0);
    if (!got) continue;
    // Only the bytes actually read are passed on, so a file shorter than the buffer never exposes
    // uninitialised memory.
    const auto format = core::image::sniff_image_format(std::string_view(head, *got));
    if (!format) continue;
    return OpenedBranding{std::move(*opened), folder / name, *format, static_cast<std::uint64_t>(info.st_size)};
  }
  return std::nullopt;
}


}  // namespace dravik::server::services

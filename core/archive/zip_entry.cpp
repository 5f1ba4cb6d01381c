/*
 * Decodes one central directory record into a ZipEntry and answers questions about its type, mode
 * and encryption. Parsing copies the fixed fields, settles the name, and then lets apply_zip64()
 * widen the sizes and offset that did not fit in 32 bits. The name comes before the ZIP64 step
 * because that step's error message quotes it. The queries compute their answers from the stored
 * fields, and is_symlink() builds on unix_mode().
 */
#include "core/archive/zip_entry.hpp"

#include <sys/stat.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/archive/zip_io.hpp"

namespace dravik::core::archive {

namespace {

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostMacOs = 19;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

constexpr std::string_view kNotCentralHeader = "central directory record {} has a bad signature";
constexpr std::string_view kMissingZip64 = "entry '{}' lacks the ZIP64 field its sizes need";

bool is_ascii(std::string_view text) {
  // Without the cast, a byte such as 0xE9 would be negative where char is signed and pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Old archivers wrote names in the DOS code page; every byte maps to one character.
std::string cp437_to_utf8(std::string_view raw) {
  // A character of this code page needs at most 3 bytes in UTF-8, and one more leaves room for the
  // terminator: a 4-byte name gets 13.
  std::vector<char> out(raw.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = ucnv_convert("UTF-8", "ibm-437", out.data(), static_cast<std::int32_t>(out.size()),
                                           raw.data(), static_cast<std::int32_t>(raw.size()), &status);
  if (U_FAILURE(status)) return std::string(raw);
  return std::string(out.data(), static_cast<std::size_t>(length));
}

// Fields of the ZIP64 extra field appear only for the saturated 32-bit fields, in this order.
std::expected<void, ArchiveError> apply_zip64(ZipEntry& e, std::span<const std::uint8_t> extra, bool need_size,
                                              bool need_compressed, bool need_offset) {
  // Without a saturated field the extra data is not looked at, so damage there does not fail the
  // entry.
  if (!need_size && !need_compressed && !need_offset) return {};
  // Each block is a 2-byte id, a 2-byte size and that many bytes of data.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, at);
    const std::size_t size = le16(extra, at + 2);
    // A block that claims more than is left ends the walk, and the needed values then count as
    // missing.
    if (at + 4 + size > extra.size()) break;
    if (id == kZip64ExtraId) {
      const auto field = extra.subspan(at + 4, size);
      std::size_t pos = 0;
      // Reads the next 8 bytes and moves on only if they are there. Absent values take no space:
      // if only the offset is saturated it lies at bytes 0 to 7, but after a saturated compressed
      // size at 8 to 15.
      auto take = [&](std::uint64_t& target) {
        if (pos + 8 > field.size()) return false;
        target = le64(field, pos);
        pos += 8;
        return true;
      };
      // The order of these tests is the order of the values in the field. A field that is too
      // short leaves the loop for the error below; values already taken stay in e, which the
      // caller then drops.
      if ((need_size && !take(e.uncompressed_size)) || (need_compressed && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_header_offset)))
        break;
      return {};
    }
    at += 4 + size;
  }
  return std::unexpected(ArchiveError::malformed(fmt::format(kMissingZip64, e.name)));
}

}  // namespace

bool ZipEntry::is_directory() const { return !name.empty() && name.back() == '/'; }

bool ZipEntry::is_symlink() const {
  auto mode = unix_mode();
  // The type bits are compared as a whole, since S_IFLNK shares bits with other file types:
  // 0120777 masked with S_IFMT is 0120000, a link.
  return mode && (*mode & S_IFMT) == S_IFLNK;
}

bool ZipEntry::is_encrypted() const {
  return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || method == kMethodAes;
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  // The high byte names the host system: 0x031E gives 3, Unix. For other hosts the upper attribute
  // half is not taken as a mode.
  const auto host = static_cast<std::uint8_t>(version_made_by >> 8);
  if (host != kHostUnix && host != kHostMacOs) return std::nullopt;
  // For example, 0x81A40000 gives 0x81A4, which is octal 0100644, a regular file.
  const std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

std::expected<ZipEntry, ArchiveError> parse_central_record(std::span<const std::uint8_t> header,
                                                           std::span<const std::uint8_t> variable,
                                                           std::uint64_t index) {
  // The header's length is not checked here; the caller must pass all 46 bytes.
  if (le32(header, 0) != kCentralHeaderSignature)
    return std::unexpected(ArchiveError::malformed(fmt::format(kNotCentralHeader, index)));
  ZipEntry e;
  e.index = index;
  e.version_made_by = le16(header, 4);
  e.flags = le16(header, 8);
  e.method = le16(header, 10);
  e.crc32 = le32(header, 16);
  const std::uint32_t compressed = le32(header, 20);
  const std::uint32_t uncompressed = le32(header, 24);
  const std::size_t name_length = le16(header, 28);
  const std::size_t extra_length = le16(header, 30);
  e.external_attributes = le32(header, 38);
  const std::uint32_t offset = le32(header, 42);
  e.compressed_size = compressed;
  e.uncompressed_size = uncompressed;
  e.local_header_offset = offset;

  // The caller must supply at least name_length + extra_length bytes in variable, or this copy and
  // the subspan below would run past its end.
  e.raw_name.assign(reinterpret_cast<const char*>(variable.data()), name_length);
  // A pure ASCII name is kept as stored even without the UTF-8 flag.
  e.name = (e.flags & kFlagUtf8Name) || is_ascii(e.raw_name) ? e.raw_name : cp437_to_utf8(e.raw_name);
  auto zip64 = apply_zip64(e, variable.subspan(name_length, extra_length), uncompressed == kSaturated32,
                           compressed == kSaturated32, offset == kSaturated32);
  if (!zip64) return std::unexpected(zip64.error());
  return e;
}

}  // namespace dravik::core::archive

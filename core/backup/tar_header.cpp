#include "core/backup/tar_header.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace dravik::core::backup {

namespace {

constexpr std::size_t kModeAt = 100;
constexpr std::size_t kUidAt = 108;
constexpr std::size_t kGidAt = 116;
constexpr std::size_t kSizeAt = 124;
constexpr std::size_t kMtimeAt = 136;
constexpr std::size_t kChecksumAt = 148;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kLinkNameAt = 157;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kNumberField = 12;
constexpr std::size_t kChecksumField = 8;

constexpr std::string_view kLongNameMode = "0000644";
constexpr std::string_view kZeroId = "0000000";
// GNU's magic: "ustar " then the version " " and a NUL.
constexpr std::string_view kGnuMagic{"ustar  \0", 8};
constexpr std::uint8_t kBase256Mark = 0x80;
// What tar tools show as a link's permissions; a link has none of its own.
constexpr std::uint32_t kSymlinkMode = 0777;

void put(TarRecord& record, std::size_t at, std::string_view text) {
  std::memcpy(record.data() + at, text.data(), text.size());
}

// 11 octal digits and a NUL, or GNU's base-256 form from 8^11 on.
void put_number(TarRecord& record, std::size_t at, std::uint64_t value) {
  if (value < kTarOctalLimit) {
    put(record, at, fmt::format("{:011o}", value));
    return;
  }
  record[at] = kBase256Mark;
  for (std::size_t i = 0; i < 8; ++i) record[at + kNumberField - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void seal(TarRecord& record, char type) {
  record[kTypeAt] = static_cast<std::uint8_t>(type);
  put(record, kMagicAt, kGnuMagic);
  unsigned sum = 0;
  for (std::size_t i = 0; i < record.size(); ++i)
    sum += (i >= kChecksumAt && i < kChecksumAt + kChecksumField) ? ' ' : record[i];
  put(record, kChecksumAt, fmt::format("{:07o}", sum));
}

// The fields every entry of ours fills: name, mode, size and time.
TarRecord entry_header(std::string_view name, std::uint64_t size, std::int64_t mtime, std::uint32_t mode) {
  TarRecord record{};
  put(record, 0, text::utf8_prefix(name, kTarNameField));
  put(record, kModeAt, fmt::format("{:07o}", mode & kTarPermissionBits));
  put_number(record, kSizeAt, size);
  put_number(record, kMtimeAt, mtime < 0 ? 0 : static_cast<std::uint64_t>(mtime));
  return record;
}

// A long-name ('L') or long-link ('K') entry carrying `text`, when it passes
// the 100 bytes of its field.
void append_long_text(std::string& out, std::string_view text, char type) {
  if (text.size() <= kTarNameField) return;
  const TarRecord header = tar_long_name_header(text.size(), type);
  out.append(header.begin(), header.end());
  out.append(text);
  out.append(1 + tar_padding(text.size() + 1), '\0');
}

}  // namespace

TarRecord tar_file_header(std::string_view name, std::uint64_t size, std::int64_t mtime, std::uint32_t mode) {
  TarRecord record = entry_header(name, size, mtime, mode);
  seal(record, '0');
  return record;
}

TarRecord tar_symlink_header(std::string_view name, std::string_view target, std::int64_t mtime) {
  TarRecord record = entry_header(name, 0, mtime, kSymlinkMode);
  // A link's text is bytes, kept as they are: cut at the field, not at a character.
  put(record, kLinkNameAt, target.substr(0, kTarNameField));
  seal(record, '2');
  return record;
}

TarRecord tar_long_name_header(std::size_t name_length, char type) {
  TarRecord record{};
  put(record, 0, kTarLongLinkName);
  put(record, kModeAt, kLongNameMode);
  put(record, kUidAt, kZeroId);
  put(record, kGidAt, kZeroId);
  put_number(record, kSizeAt, name_length + 1);
  put_number(record, kMtimeAt, 0);
  seal(record, type);
  return record;
}

std::size_t tar_padding(std::uint64_t size) {
  return static_cast<std::size_t>((kTarRecordBytes - size % kTarRecordBytes) % kTarRecordBytes);
}

std::string tar_entry_prefix(std::string_view name, std::uint64_t size, std::int64_t mtime, std::uint32_t mode) {
  std::string out;
  append_long_text(out, name, 'L');
  const TarRecord header = tar_file_header(name, size, mtime, mode);
  out.append(header.begin(), header.end());
  return out;
}

std::string tar_symlink_entry(std::string_view name, std::string_view target, std::int64_t mtime) {
  std::string out;
  append_long_text(out, target, 'K');
  append_long_text(out, name, 'L');
  const TarRecord header = tar_symlink_header(name, target, mtime);
  out.append(header.begin(), header.end());
  return out;
}

std::string tar_entry_name(std::string_view relative_path) {
  std::string name = text::from_utf8_lossy(relative_path);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace dravik::core::backup

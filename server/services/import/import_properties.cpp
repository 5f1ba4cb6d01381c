/*
 * Reads small text files from an unpacked upload and turns properties text into a sorted map. The
 * file path goes through the reader first, which checks type, size and encoding, and only then to
 * the line parser, which cannot fail: lines it cannot use are dropped.
 */
#include "server/services/import/import_properties.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/fs/confined_path.hpp"
#include "core/text/lines.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::services {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code system_error(int value) { return {value, std::system_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_utf8_text_file(const std::filesystem::path& path, std::size_t cap) {
  // Non-blocking, and only a regular file: a FIFO of that name in an upload must not hang the reader.
  core::fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(errno));
  // The type is asked of the open descriptor, not of the path, so the file tested is the file
  // read.
  if (!S_ISREG(info.st_mode)) return std::unexpected(system_error(EINVAL));
  std::string text;
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that interrupts the read is no failure, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (got == 0) break;
    // The text never grows past the cap, so this subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, 2 more are kept and 3 give EFBIG.
    if (static_cast<std::size_t>(got) > cap - text.size()) return std::unexpected(system_error(EFBIG));
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Checked on the whole text, since a chunk may end in the middle of a multi-byte character.
  if (!core::text::is_valid_utf8(text)) return std::unexpected(system_error(EILSEQ));
  return text;
}

std::map<std::string, std::string> parse_properties_text(std::string_view text) {
  std::map<std::string, std::string> properties;
  for (const auto raw : core::text::split_lines(text)) {
    const auto line = core::text::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto key = core::text::trim(std::string_view(line).substr(0, equals));
    // "a = b=c" gives key "a" with value "b=c", and "a=" gives an empty value.
    properties.insert_or_assign(std::move(key), core::text::trim(std::string_view(line).substr(equals + 1)));
  }
  return properties;
}

std::expected<std::map<std::string, std::string>, std::error_code> parse_properties_file(
    const std::filesystem::path& path) {
  auto text = read_utf8_text_file(path, kMaxPropertiesFileBytes);
  if (!text) return std::unexpected(text.error());
  return parse_properties_text(*text);
}

}  // namespace dravik::server::services

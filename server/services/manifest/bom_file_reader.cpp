/*
 * Opens, checks, reads and parses a manifest through one descriptor and sorts failures into
 * outcomes. System errors, links, other file types and oversized files end as unreadable, bad
 * content as corrupt. The split matters to BomStore, which moves a corrupt file aside but leaves
 * an unreadable one in place.
 */
#include "server/services/manifest/bom_file_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/export/bom_reader.hpp"
#include "core/fs/confined_path.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kLink = "it is a symbolic link";

BomFileRead failed(BomFileRead::Outcome outcome, std::string problem) {
  BomFileRead read;
  read.outcome = outcome;
  read.problem = std::move(problem);
  return read;
}

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Everything the descriptor holds, up to the size limit.
std::expected<std::string, std::string> read_all(int fd) {
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(system_message(errno));
    }
    if (got == 0) return text;
    // Tested before appending, so `text` never exceeds the limit; a file of exactly
    // kMaxBomFileBytes still passes. Counting the bytes read also covers a file that grows
    // meanwhile.
    if (text.size() + static_cast<std::size_t>(got) > kMaxBomFileBytes) {
      return std::unexpected(fmt::format("the file is larger than {} bytes", kMaxBomFileBytes));
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

BomFileRead read_bom_file(const std::filesystem::path& path) {
  using Outcome = BomFileRead::Outcome;
  // O_NONBLOCK keeps a FIFO left under this name from stalling the open; a
  // link under it is never followed, so no file elsewhere is read as the
  // manifest, set aside or replaced.
  core::fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    // Copied at once, because later calls may overwrite errno.
    const int error = errno;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (error == ENOENT || error == ENOTDIR) return failed(Outcome::missing, system_message(error));
    // With O_NOFOLLOW, a link as the last path component makes open() fail with ELOOP.
    if (error == ELOOP) return failed(Outcome::unreadable, std::string(kLink));
    return failed(Outcome::unreadable, system_message(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(Outcome::unreadable, system_message(errno));
  if (!S_ISREG(info.st_mode)) return failed(Outcome::unreadable, "it is not a regular file");

  auto text = read_all(fd.get());
  if (!text) return failed(Outcome::unreadable, std::move(text.error()));
  if (!core::text::is_valid_utf8(*text)) return failed(Outcome::corrupt, std::string(kNotUtf8));
  auto bom = core::export_::parse_bom_json(*text);
  if (!bom) return failed(Outcome::corrupt, std::move(bom.error().message));

  BomFileRead read;
  read.outcome = Outcome::loaded;
  read.bom = std::move(*bom);
  read.identity = core::fs::identity_of(info);
  return read;
}

}  // namespace dravik::server::services

/*
 * Checks archive entry names and prepares the folder they are written to. Names are handled purely
 * as text, without touching the disk, while canonicalize_or_create_dir works on the real file
 * system and reports failures as IoError.
 */
#include "core/archive/archive_path.hpp"

#include <fmt/format.h>

namespace dravik::core::archive {

namespace {
constexpr std::string_view kZipSlipIo = "Zip slip path traversal rejected: {}";
constexpr std::string_view kCannotCreate = "Cannot create folder {}: {}";
constexpr std::string_view kCannotResolve = "Cannot resolve folder {}: {}";
}  // namespace

std::optional<std::filesystem::path> normalize_archive_path(std::string_view entry_name) {
  if (entry_name.starts_with('/')) return std::nullopt;
  std::filesystem::path out;
  bool appended = false;
  // Takes one component per turn: "a//./b/" yields a/b, while "a/../b" is refused although it
  // would stay inside the folder.
  while (!entry_name.empty()) {
    const std::size_t slash = entry_name.find('/');
    const std::string_view part = entry_name.substr(0, slash);
    // Without the npos case, slash + 1 would wrap to 0 and the last component would be read
    // forever.
    entry_name = slash == std::string_view::npos ? std::string_view{} : entry_name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::filesystem::path(std::string(part));
    appended = true;
  }
  // Names such as "" or "./" end up here; joined to a folder they would denote the folder itself.
  if (!appended) return std::nullopt;
  return out;
}

bool is_safe_archive_path(std::string_view entry_name) { return normalize_archive_path(entry_name).has_value(); }

std::expected<std::filesystem::path, IoError> canonicalize_or_create_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (!ec) return canonical;
  // canonical needs an existing path, so whatever its error was, creation is tried next. The
  // result is judged by ec, because create_directories also returns false when the folder already
  // exists.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError{fmt::format(kCannotCreate, folder.native(), ec.message()), ec});
  canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(IoError{fmt::format(kCannotResolve, folder.native(), ec.message()), ec});
  return canonical;
}

IoError zip_slip_error(const std::filesystem::path& path) {
  return IoError{fmt::format(kZipSlipIo, path.native()), std::make_error_code(std::errc::permission_denied)};
}

}  // namespace dravik::core::archive

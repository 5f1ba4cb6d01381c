/*
 * Collects the sentences about what a backup left out or kept only as a link, and judges whether a
 * link's target stays inside a folder. Each note method hands one sentence to add(), which keeps
 * the first kMaxNamed and merely counts the rest; lines() turns that count into a closing line.
 * Link targets are judged by their text alone, without a look at the disk.
 */
#include "core/backup/archive_notes.hpp"

#include <dirent.h>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace dravik::core::backup {

namespace {

namespace stdfs = std::filesystem;

// Paths and link texts may hold any bytes; the lines go into a JSON record.
std::string shown(std::string_view bytes) { return text::from_utf8_lossy(bytes); }

// The components of `path` after `.` and empty ones are dropped, `..`
// climbing one; false when it climbs above where it started.
bool climb(std::vector<std::string_view>& at, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Fails at once, even if later components would lead back in.
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      // The views point into the caller's text, which must outlive `at`.
      at.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

void ArchiveNotes::add(std::string line) {
  if (named_.size() < kMaxNamed) {
    named_.push_back(std::move(line));
  } else {
    ++unnamed_;
  }
}

void ArchiveNotes::link_outside(std::string_view rel, std::string_view target) {
  add(fmt::format("Kept {} as a link to {}: what it points to lies outside the instance folder and is not in this "
                  "backup",
                  shown(rel), shown(target)));
}

// `kind` goes in unconverted, unlike the path, so it must already be valid UTF-8, as the texts of
// special_kind are.
void ArchiveNotes::special_left_out(std::string_view rel, std::string_view kind) {
  add(fmt::format("Left out {} ({}): only files, folders and links go into a backup, so it is not in this backup",
                  shown(rel), kind));
}

void ArchiveNotes::mount_left_out(std::string_view rel) {
  add(fmt::format("Left out {}: it is a mount point, so what is mounted there is not in this backup", shown(rel)));
}

void ArchiveNotes::name_refused(std::string_view rel) {
  add(fmt::format("Left out {}: a restore would refuse its name, so it is not in this backup", shown(rel)));
}

std::vector<std::string> ArchiveNotes::lines() const {
  std::vector<std::string> out = named_;
  if (unnamed_ > 0) {
    out.push_back(fmt::format("... and {} more entries left out or linked outside the instance folder, not named "
                              "here: they are not in this backup",
                              unnamed_));
  }
  return out;
}

// A relative target is followed from the link's own folder. For the link a/b/l, ../../c ends at c
// and is inside, while ../../../c climbs past the root and is not. An empty target counts as
// outside.
bool link_stays_inside(const stdfs::path& root, std::string_view link_rel, std::string_view target) {
  if (target.empty()) return false;
  if (target.front() == '/') {
    const stdfs::path normal = stdfs::path(target).lexically_normal();
    const stdfs::path relative = normal.lexically_relative(root.lexically_normal());
    // The comparison goes by whole components: with root /srv/x, the target /srv/xy gives ../xy
    // and is outside. The root itself gives "." and counts as inside.
    return !relative.empty() && *relative.begin() != "..";
  }
  std::vector<std::string_view> at;
  const std::size_t slash = link_rel.rfind('/');
  if (slash != std::string_view::npos && !climb(at, link_rel.substr(0, slash))) return false;
  return climb(at, target);
}

std::string_view special_kind(unsigned char d_type) {
  switch (d_type) {
    case DT_FIFO: return "a FIFO";
    case DT_SOCK: return "a socket";
    case DT_CHR: return "a character device";
    case DT_BLK: return "a block device";
    // DT_UNKNOWN lands here, but so would regular files, folders and links, so the caller has to
    // sort those out first.
    default: return "an entry of unknown kind";
  }
}

}  // namespace dravik::core::backup

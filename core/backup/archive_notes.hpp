#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::backup {

// What a backup says of the entries it does not hold whole: each link whose
// target lies outside the instance folder (kept as a link; what it points to
// is not in the backup), and each entry left out (a pipe, socket or device, a
// mount point, a name the restore would refuse). A backup that says
// "completed" never leaves anything out without a line here. A folder a game
// filled with millions of such entries names the first kMaxNamed and counts
// the rest in one closing line.
class ArchiveNotes {
 public:
  static constexpr std::size_t kMaxNamed = 100;

  // `rel`: the entry's path below the instance folder, as on disk.
  void link_outside(std::string_view rel, std::string_view target);
  void special_left_out(std::string_view rel, std::string_view kind);
  void mount_left_out(std::string_view rel);
  void name_refused(std::string_view rel);

  // The lines in the order met, and the count of those past kMaxNamed.
  std::vector<std::string> lines() const;

 private:
  void add(std::string line);

  std::vector<std::string> named_;
  std::size_t unnamed_ = 0;
};

// Whether the link at `link_rel` (below the instance folder `root`, an
// absolute path) with the text `target` points into that folder, read from
// the text alone: nothing is asked of the file system, so neither a target on
// a disk that stopped answering nor one swapped meanwhile can hold or fool
// the backup. A relative target climbing above the folder, or an absolute one
// not below it, lies outside.
bool link_stays_inside(const std::filesystem::path& root, std::string_view link_rel, std::string_view target);

// "a FIFO", "a socket", "a character device", "a block device", as a
// listing's d_type tells it; "an entry of unknown kind" otherwise.
std::string_view special_kind(unsigned char d_type);

}  // namespace dravik::core::backup

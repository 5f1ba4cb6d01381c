/*
 * Gives the received parts of one upload their final names, or takes back those already placed
 * when one fails. A first pass only looks the names up, a second renames the parts and records
 * each target with the identity of its file. undo works from that record, so it removes just what
 * this call put there.
 */
#include "server/web/controllers/files/upload_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <system_error>

#include "server/web/controllers/files/file_access.hpp"

namespace dravik::server::web::controllers::files {

namespace {

constexpr std::string_view kWrittenAllTheSame = "{} Written all the same: {}.";

// A part renamed in by this call: the file it put under its name.
struct Placed {
  JailedPath target;
  core::fs::FileIdentity file;
};

// The kind of the error is kept and at most its message grows. With a and b placed, c failing and
// b not removable, a is removed and the message ends "Written all the same: b.".
std::unexpected<ApiError> undo(const core::fs::TempFolder& written_in, const std::vector<Placed>& placed, ApiError why) {
  std::vector<std::string> kept;
  for (const auto& part : placed) {
    // Replaced meanwhile by another request's own file: ours is gone already.
    if (!core::fs::remove_entry_if(written_in.entry(part.target.rel.filename()), part.file)) {
      kept.push_back(part.target.slash_form());
    }
  }
  if (kept.empty()) return std::unexpected(std::move(why));
  return std::unexpected(
      ApiError(why.kind(), fmt::format(kWrittenAllTheSame, why.message(), fmt::join(kept, ", "))));
}

// Anything under the target's name in the folder, a link included: 409.
std::expected<void, ApiError> refuse_taken_in(const core::fs::TempFolder& written_in, const JailedPath& target) {
  const std::string name = target.rel.filename().string();
  struct stat there {};
  if (::fstatat(written_in.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(target_taken(target));
  }
  // errno is copied before another call can change it. Only ENOENT means the name is free.
  const int error = errno;
  if (error == ENOENT) return {};
  return std::unexpected(map_io_error(std::error_code(error, std::generic_category())));
}

}  // namespace

std::expected<void, ApiError> place_held_parts(const JailedPath& folder, const core::fs::TempFolder& written_in,
                                               std::vector<HeldPart>& parts) {
  constexpr auto kNoReplace = core::fs::WriteDisposition::CreateNew;
  for (const auto& part : parts) {
    if (auto free = refuse_taken_in(written_in, JailedPath{folder.root, folder.rel / part.name}); !free) return free;
  }
  std::vector<Placed> placed;
  for (auto& part : parts) {
    JailedPath target{folder.root, folder.rel / part.name};
    // Read before the rename, so undo can tell this file from a later one of the same name.
    const core::fs::FileIdentity file = part.file.identity();
    if (auto moved = part.file.rename_into(target.rel, kNoReplace); !moved) {
      return undo(written_in, placed, write_error(moved.error(), kNoReplace, target.slash_form()));
    }
    placed.push_back(Placed{std::move(target), file});
  }
  return {};
}

}  // namespace dravik::server::web::controllers::files

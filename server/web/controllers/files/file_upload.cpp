#include "server/web/controllers/files/file_upload.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/web/controllers/files/file_access.hpp"
#include "server/web/controllers/files/file_names.hpp"
#include "server/web/controllers/files/file_reading.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

void UploadWriter::refuse(ApiError error) {
  file_.reset();
  held_.clear();
  failure_ = std::move(error);
}

std::expected<void, MultipartError> UploadWriter::fail(ApiError error) {
  if (error.status() < 500) {
    // The request's own mistake: the body is still read to its end, so a
    // client cut off in the middle of sending gets the sentence instead of
    // a reset connection.
    refuse(std::move(error));
    return {};
  }
  MultipartError reason{MultipartError::Kind::Failed, error.message()};
  refuse(std::move(error));
  return std::unexpected(std::move(reason));
}

std::expected<void, ApiError> UploadWriter::enter_folder() {
  if (!written_in_) {
    auto opened = core::fs::TempFolder::open(folder_.root, folder_.rel, kFolderMode);
    if (!opened) return std::unexpected(jail_error(opened.error()));
    written_in_ = std::move(*opened);
    return {};
  }
  auto now = core::fs::stat_beneath(folder_.root, folder_.rel);
  if (!now && now.error().at_root) return std::unexpected(jail_error(now.error()));
  struct stat opened {};
  if (now && ::fstat(written_in_->fd.get(), &opened) == 0 && opened.st_dev == now->st_dev &&
      opened.st_ino == now->st_ino) {
    return {};
  }
  const std::string shown = folder_.is_root() ? std::string("the server folder") : folder_.slash_form();
  return std::unexpected(ApiError::conflict(fmt::format(kFolderReplaced, shown)));
}

std::expected<void, ApiError> UploadWriter::finish() {
  // Parts put in place as they ended are written wherever the folder went
  // since; only what is still to be placed needs the folder where it was.
  if (written_in_ && held_.empty()) return {};
  if (auto entered = enter_folder(); !entered) {
    held_.clear();  // their temporaries go before the refusal is answered
    return entered;
  }
  return place_held();
}

ApiError UploadWriter::naming_written(ApiError refusal) const {
  if (written_.empty()) return refusal;
  return ApiError(refusal.kind(), with_written(refusal.message()));
}

void UploadWriter::name_written(Response& refusal) const {
  if (written_.empty()) return;
  refusal.body() = with_written(refusal.body());
  refusal.prepare_payload();
}

std::string UploadWriter::with_written(std::string_view sentence) const {
  std::vector<std::string> paths;
  paths.reserve(written_.size());
  for (const auto& name : written_) paths.push_back(JailedPath{folder_.root, folder_.rel / name}.slash_form());
  const std::string_view stop = sentence.ends_with('.') ? "" : ".";
  return fmt::format("{}{} {}", sentence, stop, fmt::format(kWrittenBefore, fmt::join(paths, ", ")));
}

// Before a part of a no-replace upload is received: its name is free on
// disk and not taken by an earlier part, else the upload's 409.
std::expected<void, ApiError> UploadWriter::refuse_taken_name() const {
  const JailedPath target{folder_.root, folder_.rel / name_};
  if (std::ranges::any_of(held_, [&](const HeldPart& part) { return part.name == name_; })) {
    return std::unexpected(target_taken(target));
  }
  return refuse_taken(target);
}

std::expected<void, ApiError> UploadWriter::place_held() {
  if (held_.empty()) return {};
  std::optional<process::PropertiesLock> lock;
  for (const auto& part : held_) {
    auto taken = lock_if_properties(state_, JailedPath{folder_.root, folder_.rel / part.name});
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      lock = std::move(*taken);
      break;
    }
  }
  auto placed = place_held_parts(folder_, *written_in_, held_);
  if (!placed) {
    held_.clear();  // their temporaries go before the refusal is answered
    return placed;
  }
  for (const auto& part : held_) written_.push_back(part.name);
  held_.clear();
  return {};
}

std::expected<void, MultipartError> UploadWriter::begin_part(const MultipartPart& part) {
  if (failure_) return {};  // refused: the rest of the form is only read
  name_ = upload_name(part.filename);
  if (auto hidden = refuse_hidden_names(name_); !hidden) return fail(std::move(hidden.error()));
  if (auto entered = enter_folder(); !entered) return fail(std::move(entered.error()));
  if (disposition_ == core::fs::WriteDisposition::CreateNew) {
    if (auto free = refuse_taken_name(); !free) return fail(std::move(free.error()));
  }
  auto file = TempFile::create_in(written_in_, kTempPrefix, kFileMode);
  if (!file) return fail(jail_error(file.error()));
  file_ = std::move(*file);
  return {};
}

std::expected<void, MultipartError> UploadWriter::part_data(std::string_view bytes) {
  if (failure_) return {};
  if (auto written = file_->append(bytes); !written) return fail(ApiError::internal(written.error().message));
  return {};
}

std::expected<void, MultipartError> UploadWriter::end_part() {
  if (failure_) return {};
  if (disposition_ == core::fs::WriteDisposition::CreateNew) {
    // Closed while it waits: a form of many parts holds no descriptor for them.
    if (auto closed = file_->close(); !closed) return fail(ApiError::internal(closed.error().message));
    held_.push_back(HeldPart{std::move(name_), std::move(*file_)});
    file_.reset();
    return {};
  }
  if (auto entered = enter_folder(); !entered) return fail(std::move(entered.error()));
  JailedPath target{folder_.root, folder_.rel / name_};
  auto lock = lock_if_properties(state_, target);
  if (!lock) return fail(std::move(lock.error()));
  if (auto moved = file_->rename_into(target.rel, disposition_); !moved) {
    return fail(write_error(moved.error(), disposition_, target.slash_form()));
  }
  file_.reset();
  written_.push_back(name_);
  return {};
}

}  // namespace dravik::server::web::controllers::files

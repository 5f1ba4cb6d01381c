#include "server/web/controllers/files/file_upload.hpp"

#include "server/web/controllers/files/file_access.hpp"
#include "server/web/controllers/files/file_names.hpp"
#include "server/web/controllers/files/file_reading.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

std::unexpected<MultipartError> UploadWriter::fail(ApiError error) {
  file_.reset();
  MultipartError reason{MultipartError::Kind::Failed, error.message()};
  failure_ = std::move(error);
  return std::unexpected(std::move(reason));
}

std::expected<void, ApiError> UploadWriter::make_folder() {
  if (folder_made_) return {};
  if (auto made = core::fs::create_directories_beneath(folder_.root, folder_.rel, kFolderMode); !made) {
    return std::unexpected(jail_error(made.error()));
  }
  folder_made_ = true;
  return {};
}

std::expected<void, ApiError> UploadWriter::finish() { return make_folder(); }

std::expected<void, MultipartError> UploadWriter::begin_part(const MultipartPart& part) {
  name_ = upload_name(part.filename);
  if (auto hidden = refuse_hidden_names(name_); !hidden) return fail(std::move(hidden.error()));
  if (auto made = make_folder(); !made) return fail(std::move(made.error()));
  auto file = TempFile::create_beneath(folder_.root, folder_.rel, kTempPrefix, kFileMode);
  if (!file) return fail(jail_error(file.error()));
  file_ = std::move(*file);
  return {};
}

std::expected<void, MultipartError> UploadWriter::part_data(std::string_view bytes) {
  if (auto written = file_->append(bytes); !written) return fail(ApiError::internal(written.error().message));
  return {};
}

std::expected<void, MultipartError> UploadWriter::end_part() {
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

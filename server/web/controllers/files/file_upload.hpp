#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/http/body_sink.hpp"
#include "server/web/controllers/files/file_jail.hpp"
#include "server/web/controllers/files/upload_commit.hpp"
#include "server/web/http/multipart_reader.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The upload's folder no longer where its path leads when a part is to go in.
inline constexpr std::string_view kFolderReplaced =
    "Cannot write into {}: the folder was moved or replaced while the upload was received";

// Said after a refusal's sentence when parts were put in place before it:
// they stay, and the answer must not call them unwritten.
inline constexpr std::string_view kWrittenBefore = "Written before that: {}.";

// Writes every part of an upload, whatever its field name, as a file in the
// folder `folder`: streamed into a ".tmp." file there, so no part is held in
// memory and no reader sees half a file. With Replace each part is renamed
// into place when it ends; a part that fails leaves nothing behind, earlier
// parts stay. With CreateNew nothing is renamed before the whole form has
// arrived: a part received waits in its closed temporary file (HeldPart), so
// only the part being received holds a descriptor. A part whose name is
// taken when it begins (or that an earlier part of the same upload takes)
// refuses the upload with 409 "{path} already exists." (`failure`): what was
// received is removed and the rest of the form is read but not written.
// Otherwise `finish` puts all parts in place or none (place_held_parts), so
// a refused upload writes no part. The folder is made when the first part
// begins (or the body proves a form without parts), so a body that is no
// form changes nothing on disk. It is opened once then: every part is
// written, put in place and removed in that very folder, and only while the
// folder's path still leads to it; one moved or swapped for a link meanwhile
// is 409 (kFolderReplaced), nothing more is put anywhere and no temporary
// file is left behind.
class UploadWriter final : public MultipartHandler {
 public:
  UploadWriter(const AppState& state, JailedPath folder, core::fs::WriteDisposition disposition)
      : state_(state), folder_(std::move(folder)), disposition_(disposition) {}

  std::expected<void, MultipartError> begin_part(const MultipartPart& part) override;
  std::expected<void, MultipartError> part_data(std::string_view bytes) override;
  std::expected<void, MultipartError> end_part() override;

  // After the whole form was read: the folder made even without parts, and
  // the parts held back (CreateNew) put in place, all or none. Blocking.
  std::expected<void, ApiError> finish();

  const std::vector<std::string>& written() const { return written_; }
  // Why a part could not be written, as the reply says it.
  const std::optional<ApiError>& failure() const { return failure_; }
  // A refusal of this upload, naming the parts already put in place
  // (kWrittenBefore); unchanged when there are none.
  ApiError naming_written(ApiError refusal) const;
  void name_written(Response& refusal) const;

 private:
  // Nothing more is written; the route answers `error`.
  void refuse(ApiError error);
  // refuse, and for a failure of the system (5xx) the body's read stops too.
  std::expected<void, MultipartError> fail(ApiError error);
  // Opens the folder the first time (made when missing); afterwards checks
  // that its path still leads to the folder opened.
  std::expected<void, ApiError> enter_folder();
  std::expected<void, ApiError> refuse_taken_name() const;
  std::expected<void, ApiError> place_held();
  // `sentence`, then kWrittenBefore naming what was put in place.
  std::string with_written(std::string_view sentence) const;

  const AppState& state_;
  JailedPath folder_;
  core::fs::WriteDisposition disposition_;
  std::optional<TempFile> file_;
  std::string name_;
  std::vector<HeldPart> held_;  // CreateNew: parts received, not yet in place
  std::vector<std::string> written_;
  std::optional<ApiError> failure_;
  std::shared_ptr<const core::fs::TempFolder> written_in_;  // once the folder was made
};

}  // namespace dravik::server::web::controllers::files

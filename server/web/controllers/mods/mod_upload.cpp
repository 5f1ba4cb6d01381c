/*
 * Turns a multipart upload into a waiting file plus its name and size, and reads the query that
 * comes with it. A caller first opens a destination while the owner is held, then hands it to the
 * body reader, whose handler writes each chunk straight to the open descriptor. The handler ends
 * the parse by returning an error once the file part is complete, so the reader has to tell that
 * wanted stop from a real one. Without a destination the same path runs, but bytes are only
 * counted.
 */
#include "server/web/controllers/mods/mod_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/fs/confined_path.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_multipart.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

// Keeps the first "file" part and ends the parse when that part ends.
class FirstFilePart final : public MultipartHandler {
 public:
  // An empty destination is allowed: the part is then still found, named and counted, but nothing
  // is written.
  explicit FirstFilePart(std::optional<UploadDestination> destination) : destination_(std::move(destination)) {}

  std::expected<void, MultipartError> begin_part(const MultipartPart& part) override {
    // Other parts leave in_file_ false, so their data and their end fall through the two methods
    // below without effect.
    if (part.name != "file") return {};
    in_file_ = true;
    upload_.emplace();
    upload_->filename = part.filename.value_or(std::string(kUnnamedUpload));
    // upload_ is already set here, so a file part sent without a destination still counts as an
    // upload, with its `file` left empty.
    if (!destination_) return {};
    fd_ = std::move(destination_->fd);
    upload_->file = std::move(destination_->file);
    destination_.reset();
    return {};
  }

  std::expected<void, MultipartError> part_data(std::string_view bytes) override {
    if (!in_file_) return {};
    // Counted before writing and whether or not there is a descriptor, so a dropped upload still
    // reports its size.
    upload_->size += bytes.size();
    // write may take fewer bytes than offered: of 10 bytes it may take 6, and the loop goes round
    // again with the last 4. An interrupted call is repeated with nothing removed.
    while (fd_.valid() && !bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(std::error_code(errno, std::generic_category()).message());
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  std::expected<void, MultipartError> end_part() override {
    if (!in_file_) return {};
    in_file_ = false;
    // Set before the close, so a failing close leaves both complete() and failure() set; the
    // reader below asks for the failure first.
    complete_ = true;
    if (fd_.valid()) {
      // Closed here rather than in the destructor because a file system may report a failed write
      // only on close, and a destructor could not pass that on.
      if (auto closed = fd_.close(); !closed) return fail(closed.error().message());
    }
    // Nothing after the file is wanted.
    return std::unexpected(MultipartError{MultipartError::Kind::Malformed, "stopped after the file part"});
  }

  bool complete() const { return complete_; }
  const std::optional<ApiError>& failure() const { return failure_; }
  // Meant for one call after the parse: it moves the upload out, and a moved-from optional still
  // claims to hold a value.
  std::optional<ModUpload> take() { return std::move(upload_); }

 private:
  // Keeps the 500 reply in failure_ and also returns an error to end the parse, as the multipart
  // error alone would not carry that reply to the caller.
  std::unexpected<MultipartError> fail(std::string message) {
    failure_ = ApiError::internal(message);
    return std::unexpected(MultipartError{MultipartError::Kind::Failed, std::move(message)});
  }

  std::optional<UploadDestination> destination_;
  std::optional<ModUpload> upload_;
  core::fs::OwnedFd fd_;
  std::optional<ApiError> failure_;
  bool in_file_ = false;
  bool complete_ = false;
};

}  // namespace

std::expected<UploadDestination, ApiError> open_upload_destination(const services::HoldOwner& hold,
                                                                   const std::filesystem::path& incoming_dir) {
  // Held until the file is open: a delete comes wholly before (404) or after it.
  auto owner = services::hold_owner(hold);
  if (!owner) return std::unexpected(mod_service_error_reply(owner.error()));
  auto made = services::IncomingFile::create(incoming_dir);
  if (!made) return std::unexpected(mod_service_error_reply(made.error()));
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs the server starts.
  const int fd = ::open(made->path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(ApiError::internal(std::error_code(errno, std::generic_category()).message()));
  return UploadDestination{std::move(*made), core::fs::OwnedFd(fd)};
}

boost::asio::awaitable<std::expected<ModUpload, ApiError>> read_multipart_upload(
    RouteRequest& request, std::optional<UploadDestination> destination) {
  // Checked before the handler is built, so a body that is no form gets its own message instead of
  // the general parse error.
  if (!multipart_boundary_of(request)) {
    co_return std::unexpected(ApiError::bad_request(std::string(kInvalidBoundaryMessage)));
  }
  FirstFilePart handler(std::move(destination));
  auto read = co_await read_multipart(request, handler);
  // The order of these checks matters. A write failure is a 500 even if the part had ended; a
  // parse error counts only when the file part did not end. With parts "note", "file", "extra" the
  // parse stops after "file" with an error, but complete() is true and the upload is returned.
  if (handler.failure()) co_return std::unexpected(*handler.failure());
  if (!read && !handler.complete()) co_return std::unexpected(ApiError::bad_request(std::string(kMultipartError)));
  auto upload = handler.take();
  // The form was read to its end without a part named "file".
  if (!upload) co_return std::unexpected(ApiError::bad_request(std::string(kNoFileUploaded)));
  co_return std::move(*upload);
}

std::expected<UploadModQuery, Response> read_upload_query(const RouteRequest& request) {
  UploadModQuery query;
  QueryReader reader{request.query};
  reader.optional("origin", query.origin)
      .optional("expectedModId", query.expected_mod_id)
      .optional("expectedFileId", query.expected_file_id)
      .optional("iconUrl", query.icon_url)
      .optional("title", query.title)
      .optional("modId", query.mod_id)
      .optional("projectUrl", query.project_url)
      .optional("serverOnly", query.server_only);
  if (auto read = read_query(reader, request.message.version()); !read) return std::unexpected(std::move(read.error()));
  return query;
}

}  // namespace dravik::server::web::controllers::mods

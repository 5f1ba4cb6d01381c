#include "server/web/controllers/import/import_upload.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "server/services/import/import_staging.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_multipart.hpp"

namespace dravik::server::web::controllers::import_ {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

constexpr std::array<std::string_view, 3> kArchiveFields = {"file", "server", "archive"};

bool is_archive_field(std::string_view name) {
  return std::find(kArchiveFields.begin(), kArchiveFields.end(), name) != kArchiveFields.end();
}

// Keeps the last archive field in a temporary file; a failure to store it
// stops the parse and is remembered, every other refusal is the parser's.
class LastArchiveField final : public MultipartHandler {
 public:
  explicit LastArchiveField(const std::filesystem::path& folder) : folder_(folder) {}

  std::expected<void, MultipartError> begin_part(const MultipartPart& part) override {
    in_archive_ = is_archive_field(part.name);
    if (!in_archive_) return {};
    // Dropping the previous field's file removes it.
    file_.reset();
    auto created = TempFile::create(folder_, services::kUploadFilePrefix);
    if (!created) return fail(fmt::format(fmt::runtime(kCreateUploadFailed), created.error()));
    file_ = std::move(*created);
    return {};
  }

  std::expected<void, MultipartError> part_data(std::string_view bytes) override {
    if (!in_archive_) return {};
    if (auto written = file_->append(bytes); !written) {
      return fail(fmt::format(fmt::runtime(kUploadChunkFailed), written.error().message));
    }
    return {};
  }

  // Writes go straight to the file, so nothing waits to be flushed here.
  std::expected<void, MultipartError> end_part() override {
    in_archive_ = false;
    return {};
  }

  const std::optional<std::string>& failure() const { return failure_; }
  std::optional<TempFile> take() { return std::move(file_); }

 private:
  std::unexpected<MultipartError> fail(std::string message) {
    failure_ = message;
    return std::unexpected(MultipartError{MultipartError::Kind::Failed, std::move(message)});
  }

  const std::filesystem::path& folder_;
  std::optional<TempFile> file_;
  std::optional<std::string> failure_;
  bool in_archive_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<TempFile, Response>> receive_server_archive(RouteRequest& request,
                                                                                 const std::filesystem::path& folder) {
  const unsigned version = request.message.version();
  if (auto boundary = multipart_boundary_of(request); !boundary) co_return std::unexpected(std::move(boundary.error()));
  LastArchiveField handler(folder);
  // A body that breaks or stops parsing ends the form where it broke: what
  // was received by then is what the route works with.
  auto read = co_await read_multipart(request, handler);
  (void)read;
  if (handler.failure()) co_return std::unexpected(to_response(ApiError::internal(*handler.failure()), version));
  auto file = handler.take();
  if (!file) co_return std::unexpected(to_response(ApiError::bad_request(std::string(kNoServerArchive)), version));
  co_return std::move(*file);
}

}  // namespace dravik::server::web::controllers::import_

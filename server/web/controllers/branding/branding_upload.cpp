#include "server/web/controllers/branding/branding_upload.hpp"

#include <algorithm>
#include <string>

#include "server/web/routing/route_multipart.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

// Keeps the first part that has content and stops the parse once it has it
// (or once it holds more than the ceiling).
class FirstFilledPart final : public MultipartHandler {
 public:
  explicit FirstFilledPart(std::uint64_t ceiling) : ceiling_(ceiling) {}

  std::expected<void, MultipartError> begin_part(const MultipartPart&) override {
    in_part_ = true;
    return {};
  }

  std::expected<void, MultipartError> part_data(std::string_view bytes) override {
    if (bytes.empty()) return {};
    if (!upload_.file) {
      auto file = TempFile::create(temp_folder(), web::http::kBodyFilePrefix);
      if (!file) return std::unexpected(MultipartError{MultipartError::Kind::Failed, file.error()});
      upload_.file = std::move(*file);
    }
    const std::uint64_t room = ceiling_ + 1 - upload_.received;
    const std::string_view kept = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
    if (auto written = upload_.file->append(kept); !written) {
      return std::unexpected(MultipartError{MultipartError::Kind::Failed, written.error().message});
    }
    upload_.received += kept.size();
    if (upload_.received > ceiling_) return stop();
    return {};
  }

  std::expected<void, MultipartError> end_part() override {
    in_part_ = false;
    if (upload_.received > 0) return stop();
    return {};
  }

  // The parse ended because this handler had what it wanted.
  bool stopped() const { return stopped_; }
  bool in_part() const { return in_part_; }
  ReceivedUpload take() { return std::move(upload_); }

 private:
  std::unexpected<MultipartError> stop() {
    stopped_ = true;
    return std::unexpected(MultipartError{MultipartError::Kind::Malformed, "stopped"});
  }

  const std::uint64_t ceiling_;
  ReceivedUpload upload_;
  bool in_part_ = false;
  bool stopped_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<ReceivedUpload, Response>> receive_first_filled_part(RouteRequest& request,
                                                                                          std::uint64_t ceiling) {
  FirstFilledPart handler(ceiling);
  auto read = co_await read_multipart(request, handler);
  if (!read && !handler.stopped()) {
    // A broken body between fields ends the search as if it had ended; a
    // field whose content breaks, a missing boundary or a failed write refuse.
    const Response& refusal = read.error();
    const bool between_fields =
        refusal.result_int() == 400 && !handler.in_part() && refusal.body() != kInvalidBoundaryMessage;
    if (!between_fields) co_return std::unexpected(std::move(read.error()));
  }
  co_return handler.take();
}

}  // namespace dravik::server::web::controllers::branding

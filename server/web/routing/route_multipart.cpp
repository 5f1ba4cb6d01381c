/*
 * Reads multipart/form-data bodies, either through a caller's handler or collected into a list of
 * parts. read_multipart checks the boundary, then feeds the body slice by slice to a parser that
 * drives the handler. read_form does the same with a collector that keeps fields in memory and
 * files on disk. The first error ends the reading and becomes one refusal, whose detail is logged
 * while the client gets a fixed text.
 */
#include "server/web/routing/route_multipart.hpp"

#include <boost/beast/http/field.hpp>

#include <vector>

#include "core/log/logging.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

namespace {

namespace http = boost::beast::http;

MultipartError from_body_error(const BodyError& error) {
  if (error.kind == BodyError::Kind::TooLarge) return {MultipartError::Kind::TooLarge, error.message};
  return {MultipartError::Kind::Failed, error.message};
}

std::unexpected<Response> refuse(const MultipartError& error, unsigned version) {
  static const auto log = core::log::logger("dravik_server::web");
  log->info("Refused a multipart/form-data body: {}", error.message);
  Response refusal = multipart_refusal(error, version);
  log_rejection("multipart", refusal);
  return std::unexpected(std::move(refusal));
}

// Fields to a capped buffer, files to temporary files.
class FormCollector final : public MultipartHandler {
 public:
  // Keeps a reference, so the options must outlive the collector.
  explicit FormCollector(const FormOptions& options) : options_(options) {}

  std::expected<void, MultipartError> begin_part(const MultipartPart& part) override {
    FormPart received{part, {}, std::nullopt, 0};
    // A filename alone decides that a part is a file, even when its data turns out empty. The part
    // is listed only once its file exists, so a failed creation adds nothing.
    if (part.filename) {
      auto file = TempFile::create(options_.folder, web::http::kBodyFilePrefix);
      if (!file) return std::unexpected(MultipartError{MultipartError::Kind::Failed, file.error()});
      received.file = std::move(*file);
    }
    parts_.push_back(std::move(received));
    return {};
  }

  // Needs a part opened by begin_part, since it works on the last one. A part can arrive in
  // several pieces, so `size` is the running total.
  std::expected<void, MultipartError> part_data(std::string_view bytes) override {
    FormPart& part = parts_.back();
    part.size += bytes.size();
    if (!part.file) {
      // Checked before the bytes are stored, so the text never grows past the cap. With the
      // default of 65536, a field holding 65530 bytes may take 6 more, but a piece of 10 makes
      // 65540 and is refused.
      if (part.size > options_.max_field_bytes) return too_large(part);
      part.text.append(bytes);
      return {};
    }
    if (options_.max_file_bytes && part.size > *options_.max_file_bytes) return too_large(part);
    if (auto written = part.file->append(bytes); !written) {
      return std::unexpected(MultipartError{MultipartError::Kind::Failed, written.error().message});
    }
    return {};
  }

  // A file part received is closed: a form of many parts holds no
  // descriptor for them while the rest arrives.
  std::expected<void, MultipartError> end_part() override {
    FormPart& part = parts_.back();
    if (!part.file) return {};
    if (auto closed = part.file->close(); !closed) {
      return std::unexpected(MultipartError{MultipartError::Kind::Failed, closed.error().message});
    }
    return {};
  }

  // Empties the collector, so it is called once, after the whole body was read.
  std::vector<FormPart> take() { return std::move(parts_); }

 private:
  static std::unexpected<MultipartError> too_large(const FormPart& part) {
    return std::unexpected(
        MultipartError{MultipartError::Kind::TooLarge, "field `" + part.head.name + "` exceeded the size limit"});
  }

  const FormOptions& options_;
  std::vector<FormPart> parts_;
};

}  // namespace

Response multipart_refusal(const MultipartError& error, unsigned http_version) {
  // Any kind other than TooLarge and Failed counts as a malformed body and gives 400.
  const unsigned status = error.kind == MultipartError::Kind::TooLarge ? 413
                          : error.kind == MultipartError::Kind::Failed ? 500
                                                                       : 400;
  return plain_text_response(status, std::string(kMultipartError), http_version);
}

std::expected<std::string, Response> multipart_boundary_of(const RouteRequest& request) {
  auto type = request.message.find(http::field::content_type);
  // Stays empty both when the header is absent and when no boundary can be read from it, so the
  // two cases share one answer.
  std::optional<std::string> boundary;
  if (type != request.message.end()) boundary = multipart_boundary(std::string_view(type->value().data(), type->value().size()));
  if (boundary) return std::move(*boundary);
  Response refusal = plain_text_response(400, std::string(kInvalidBoundaryMessage), request.message.version());
  log_rejection("multipart", refusal);
  return std::unexpected(std::move(refusal));
}

boost::asio::awaitable<std::expected<void, Response>> read_multipart(RouteRequest& request,
                                                                     MultipartHandler& handler,
                                                                     MultipartLimits limits) {
  const unsigned version = request.message.version();
  auto boundary = multipart_boundary_of(request);
  if (!boundary) co_return std::unexpected(std::move(boundary.error()));
  MultipartParser parser(*boundary, handler, limits);
  // One buffer serves the whole body; each read overwrites the slice before it, which the parser
  // has been fed by then.
  std::vector<char> chunk(kMultipartSliceBytes);
  for (;;) {
    auto got = co_await request.body.read_some(chunk);
    if (!got) co_return refuse(from_body_error(got.error()), version);
    // A read of zero bytes marks the end of the body, not an error.
    if (*got == 0) break;
    if (auto fed = parser.feed(std::string_view(chunk.data(), *got)); !fed) co_return refuse(fed.error(), version);
  }
  // The parser can still refuse the form here, so success is reported only after finish.
  if (auto finished = parser.finish(); !finished) co_return refuse(finished.error(), version);
  co_return std::expected<void, Response>{};
}

boost::asio::awaitable<std::expected<std::vector<FormPart>, Response>> read_form(RouteRequest& request,
                                                                                 FormOptions options) {
  // `options` is a by-value parameter held in the coroutine's frame, so the collector's reference
  // to it stays valid across every suspension.
  FormCollector collector(options);
  auto read = co_await read_multipart(request, collector, options.limits);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return collector.take();
}

}  // namespace dravik::server::web::routing

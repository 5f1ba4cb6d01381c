/*
 * Moves a request body into memory or a file one chunk at a time. pump_body stops at the body's
 * end or at the first error from either side; bytes already written stay in the sink.
 */
#include "server/web/http/body_sink.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

namespace dravik::server::web::http {

std::expected<void, SinkError> StringSink::write(std::string_view bytes) {
  // Checked before appending, so a piece is refused whole: with a cap of 10 and 8 bytes held, 3
  // more leave the text at 8.
  if (text_.size() + bytes.size() > cap_) return std::unexpected(SinkError{kBodyLimitExceeded, true});
  text_.append(bytes);
  return {};
}

std::expected<void, SinkError> FileSink::write(std::string_view bytes) {
  if (cap_ && file_.size() + bytes.size() > *cap_) return std::unexpected(SinkError{kBodyLimitExceeded, true});
  // too_large stays false here, which tells a file failure from a full sink.
  if (auto written = file_.append(bytes); !written) return std::unexpected(SinkError{std::move(written.error().message)});
  return {};
}

std::filesystem::path temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

boost::asio::awaitable<std::expected<std::uint64_t, PumpError>> pump_body(BodyReader& body, BodySink& sink) {
  // Most requests carry no body: no chunk buffer for them.
  if (body.finished()) co_return 0;
  std::vector<char> chunk(kBodyChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    auto got = co_await body.read_some(chunk);
    if (!got) co_return std::unexpected(PumpError{PumpError::Kind::Body, got.error(), {}});
    // The chunk is never empty, so zero can only mean the end.
    if (*got == 0) co_return total;
    if (auto written = sink.write(std::string_view(chunk.data(), *got)); !written) {
      co_return std::unexpected(PumpError{PumpError::Kind::Sink, {}, written.error()});
    }
    total += *got;
  }
}

}  // namespace dravik::server::web::http

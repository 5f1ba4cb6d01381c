#include "server/web/http/body_sink.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/uuid.hpp"

namespace dravik::server::web::http {

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::expected<void, SinkError> StringSink::write(std::string_view bytes) {
  if (text_.size() + bytes.size() > cap_) return std::unexpected(SinkError{kBodyLimitExceeded, true});
  text_.append(bytes);
  return {};
}

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), root_(std::exchange(other.root_, {})), fd_(std::move(other.fd_)),
      size_(other.size_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    root_ = std::exchange(other.root_, {});
    fd_ = std::move(other.fd_);
    size_ = other.size_;
  }
  return *this;
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& folder, std::string_view prefix) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("Could not create a temporary file in {}: {}", folder.string(),
                                       system_text(errno)));
  }
  TempFile file;
  file.path_ = std::filesystem::path(name.data());
  file.fd_ = core::fs::OwnedFd(fd);
  return file;
}

std::expected<TempFile, core::fs::ConfineError> TempFile::create_beneath(const std::filesystem::path& root,
                                                                         const std::filesystem::path& folder,
                                                                         std::string_view prefix, mode_t mode) {
  const std::filesystem::path rel = folder / (std::string(prefix) + core::util::uuid_v4());
  auto fd = core::fs::open_beneath_for_writing(root, rel, core::fs::WriteDisposition::CreateNew, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  TempFile file;
  file.path_ = rel;
  file.root_ = root;
  file.fd_ = std::move(*fd);
  return file;
}

std::expected<void, core::fs::ConfineError> TempFile::rename_into(const std::filesystem::path& target) {
  if (auto closed = fd_.close(); !closed) {
    return std::unexpected(core::fs::ConfineError{closed.error().message(), closed.error().value()});
  }
  auto moved = core::fs::rename_beneath(root_, path_, target, core::fs::WriteDisposition::Replace);
  if (!moved) return moved;
  path_.clear();
  root_.clear();
  return {};
}

std::expected<void, SinkError> TempFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SinkError{fmt::format("Could not write {}: {}", path_.string(), system_text(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::filesystem::path TempFile::release() {
  fd_ = core::fs::OwnedFd();
  root_.clear();
  return std::exchange(path_, {});
}

void TempFile::remove() {
  fd_ = core::fs::OwnedFd();
  if (!path_.empty() && !root_.empty()) {
    (void)core::fs::remove_beneath(root_, path_);
  } else if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  path_.clear();
  root_.clear();
}

std::expected<void, SinkError> FileSink::write(std::string_view bytes) {
  if (cap_ && file_.size() + bytes.size() > *cap_) return std::unexpected(SinkError{kBodyLimitExceeded, true});
  return file_.append(bytes);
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
    if (*got == 0) co_return total;
    if (auto written = sink.write(std::string_view(chunk.data(), *got)); !written) {
      co_return std::unexpected(PumpError{PumpError::Kind::Sink, {}, written.error()});
    }
    total += *got;
  }
}

}  // namespace dravik::server::web::http

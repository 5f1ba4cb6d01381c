#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/web/http/body_reader.hpp"

namespace dravik::server::web::http {

inline constexpr std::string_view kBodyFilePrefix = "dravik-body-";

// Where streamed body bytes go. A sink refuses with a sentence; a sink that
// is full refuses with `too_large` set.
struct SinkError {
  std::string message;
  bool too_large = false;
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual std::expected<void, SinkError> write(std::string_view bytes) = 0;
};

// Keeps the bytes in memory, at most `cap` of them.
class StringSink final : public BodySink {
 public:
  explicit StringSink(std::uint64_t cap) : cap_(cap) {}
  std::expected<void, SinkError> write(std::string_view bytes) override;
  std::string& text() { return text_; }

 private:
  std::uint64_t cap_;
  std::string text_;
};

// A file in a temporary folder, removed when the object goes away unless it
// was kept (`release`): bodies too large for memory wait here for a handler.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file readable only by this user under `folder`, its
  // name `prefix` and six random characters.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& folder,
                                                     std::string_view prefix = kBodyFilePrefix);
  // Creates an empty file named `prefix` and a random UUID in the folder
  // `folder` beneath `root` (confined as core::fs does), so it can be renamed
  // into place there. Its removal is confined the same way.
  static std::expected<TempFile, core::fs::ConfineError> create_beneath(const std::filesystem::path& root,
                                                                        const std::filesystem::path& folder,
                                                                        std::string_view prefix, mode_t mode = 0644);

  // Renames the file (made by create_beneath) to `target` beneath the same
  // root, replacing what is there; afterwards this object owns nothing.
  std::expected<void, core::fs::ConfineError> rename_into(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  std::expected<void, SinkError> append(std::string_view bytes);
  // Gives the file up: it stays on disk and the caller owns it.
  std::filesystem::path release();

 private:
  void remove();

  std::filesystem::path path_;
  // Set for a file made beneath a root: path_ is then relative to it.
  std::filesystem::path root_;
  core::fs::OwnedFd fd_;
  std::uint64_t size_ = 0;
};

// Appends to a TempFile, at most `cap` bytes when a cap is given.
class FileSink final : public BodySink {
 public:
  explicit FileSink(TempFile& file, std::optional<std::uint64_t> cap = std::nullopt) : file_(file), cap_(cap) {}
  std::expected<void, SinkError> write(std::string_view bytes) override;

 private:
  TempFile& file_;
  std::optional<std::uint64_t> cap_;
};

// The folder for temporary body files: TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// How much of a body is read at once: the memory a streamed body costs.
inline constexpr std::size_t kBodyChunkBytes = 64 * 1024;

// Why pumping a body stopped: the body's own failure or the sink's refusal.
struct PumpError {
  enum class Kind { Body, Sink } kind;
  BodyError body{};
  SinkError sink{};
};

// Reads `body` to its end into `sink`, one chunk at a time; the byte count.
boost::asio::awaitable<std::expected<std::uint64_t, PumpError>> pump_body(BodyReader& body, BodySink& sink);

}  // namespace dravik::server::web::http

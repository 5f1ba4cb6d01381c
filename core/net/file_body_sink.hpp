#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>

#include "core/net/body_sink.hpp"
#include "core/net/http_error.hpp"

namespace dravik::core::net {

// Streams the body into a temporary file beside the destination; commit()
// moves it into place, and a sink not committed removes its file.
class FileBodySink final : public BodySink {
 public:
  static std::expected<std::unique_ptr<FileBodySink>, HttpError> create(
      const std::filesystem::path& destination, std::uint64_t cap);
  ~FileBodySink() override;

  // Flushes the file to disk and renames it over the destination.
  std::expected<void, HttpError> commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 protected:
  bool store(std::string_view bytes) override;
  bool clear() override;

 private:
  FileBodySink(std::filesystem::path destination, std::filesystem::path temporary, std::FILE* file,
               std::uint64_t cap);
  void discard();

  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  std::FILE* file_;
  bool committed_ = false;
};

}  // namespace dravik::core::net

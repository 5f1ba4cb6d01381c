/*
 * Reads a whole file into a string and passes it on only if it is valid UTF-8. Open and read
 * failures return the system's message without the path, which the caller has to add.
 */
#include "server/config/text_file.hpp"

#include "core/crypto/read_only_file.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::config {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto file = core::crypto::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().message());
  auto content = file->read_rest();
  if (!content) return std::unexpected(content.error().message());
  if (!core::text::is_valid_utf8(*content)) return std::unexpected(std::string(kNotUtf8));
  return std::move(*content);
}

}  // namespace dravik::server::config

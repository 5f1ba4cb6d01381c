/*
 * Cleans a relative path in one pass, copying ordinary components to the result and stopping at
 * the first forbidden one.
 */
#include "core/paths/relative_path.hpp"

namespace dravik::core::paths {
namespace {

constexpr std::string_view kNullByte = "Path contains null byte";
constexpr std::string_view kAbsolute = "Absolute paths and drive prefixes forbidden";
constexpr std::string_view kParentTraversal = "Parent directory traversal '..' forbidden";
constexpr std::string_view kStreamSeparator = "Path contains forbidden stream separator ':'";

constexpr char kSeparator = '/';

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::expected<std::string, std::string> validate_relative_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return refuse(kNullByte);
  if (!text.empty() && text.front() == kSeparator) return refuse(kAbsolute);

  std::string clean;
  clean.reserve(text.size());
  std::size_t start = 0;
  // "<=" lets the empty piece after a final "/" take its turn; the last piece sets start past the
  // size and ends the loop. "a//b/" splits into "a", "", "b", "" and gives "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find(kSeparator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;

    if (component.empty() || component == ".") continue;
    // Only a whole ".." component is refused; "a..b" passes.
    if (component == "..") return refuse(kParentTraversal);
    // Also catches a drive prefix such as "C:", with this message rather than kAbsolute.
    if (component.find(':') != std::string_view::npos) return refuse(kStreamSeparator);
    if (!clean.empty()) clean += kSeparator;
    clean += component;
  }
  return clean;
}

}  // namespace dravik::core::paths

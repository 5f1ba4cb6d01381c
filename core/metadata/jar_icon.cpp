/*
 * Turns the first usable icon among a jar's candidate paths into a data URL. A candidate that is
 * missing, too big or unreadable only moves the loop on to the next, and the media type comes from
 * the path alone, not from the bytes.
 */
#include "core/metadata/jar_icon.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/text/base64.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kDefaultType = "image/png";
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMediaTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
}};

std::string_view media_type(std::string_view path) {
  // Lowered first, so "Logo.PNG" still matches ".png".
  const std::string lowered = text::ascii_lower(path);
  for (const auto& [ending, type] : kMediaTypes) {
    if (lowered.ends_with(ending)) return type;
  }
  return kDefaultType;
}

}  // namespace

std::optional<std::string> icon_data_url(JarArchive& jar, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string_view path = candidate;
    // The view is pointed at this copy, which therefore has to outlive every later use of the
    // path.
    const std::string trimmed = text::trim(path);
    path = trimmed;
    while (path.starts_with('/')) path.remove_prefix(1);
    const auto entry = jar.find(path);
    // A declared size over the cap is skipped rather than cut, so an image is not embedded half
    // read.
    if (!entry || entry->uncompressed_size == 0 || entry->uncompressed_size > kMaxIconBytes) continue;
    auto bytes = jar.read_prefix(*entry, kMaxIconBytes);
    if (!bytes || bytes->empty()) continue;
    return fmt::format("data:{};base64,{}", media_type(path), text::base64_encode(*bytes));
  }
  return std::nullopt;
}

}  // namespace dravik::core::metadata

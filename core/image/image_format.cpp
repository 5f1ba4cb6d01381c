/*
 * Tells image formats apart by their leading bytes and maps each to its extension and content
 * type. The GIF signatures serve both the format check and the animation check.
 */
#include "core/image/image_format.hpp"

#include <cstddef>

namespace dravik::core::image {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kJpegStart{"\xff\xd8\xff", 3};
constexpr std::string_view kGif87 = "GIF87a";
constexpr std::string_view kGif89 = "GIF89a";
constexpr std::string_view kGraphicControl{"\x21\xf9\x04", 3};

bool is_gif(std::string_view bytes) { return bytes.starts_with(kGif87) || bytes.starts_with(kGif89); }

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  if (bytes.starts_with(kPngSignature)) return ImageFormat::png;
  if (bytes.starts_with(kJpegStart)) return ImageFormat::jpeg;
  // In a RIFF container bytes 4 to 7 hold a length that varies, so only the tags on either side
  // are compared; 12 bytes are needed to hold both.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (is_gif(bytes)) return ImageFormat::gif;
  return std::nullopt;
}

bool gif_is_animated(std::string_view bytes) {
  if (!is_gif(bytes)) return false;
  std::size_t count = 0;
  // Searches the raw bytes without parsing GIF blocks and stops at the second match.
  for (std::size_t at = bytes.find(kGraphicControl); at != std::string_view::npos;
       at = bytes.find(kGraphicControl, at + 1)) {
    if (++count >= 2) return true;
  }
  return false;
}

std::string_view image_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "png";
    case ImageFormat::jpeg: return "jpg";
    case ImageFormat::webp: return "webp";
    case ImageFormat::gif: return "gif";
  }
  // Reached only by a value outside the enum.
  return "png";
}

std::string_view image_content_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "image/png";
    case ImageFormat::jpeg: return "image/jpeg";
    case ImageFormat::webp: return "image/webp";
    case ImageFormat::gif: return "image/gif";
  }
  return "image/png";
}

}  // namespace dravik::core::image

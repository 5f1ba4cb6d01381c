#pragma once

#include <optional>
#include <string_view>

namespace dravik::core::image {

enum class ImageFormat { png, jpeg, webp, gif };

// The format named by the first bytes alone; extension and declared type
// play no part.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// A GIF counts as animated when it holds at least two graphic control
// extensions (21 F9 04); anything else is still.
bool gif_is_animated(std::string_view bytes);

// "png", "jpg", "webp", "gif": the extension a stored image gets.
std::string_view image_extension(ImageFormat format);
// "image/png", "image/jpeg", "image/webp", "image/gif".
std::string_view image_content_type(ImageFormat format);

}  // namespace dravik::core::image

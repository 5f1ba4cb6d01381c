/*
 * Turns image bytes into a square PNG icon by decoding, resampling and encoding; decoding errors
 * pass through unchanged, while the encoder's plain string is wrapped as Unreadable to give
 * callers one error type.
 */
#include "core/image/server_icon.hpp"

#include "core/image/image_decoder.hpp"
#include "core/image/lanczos.hpp"
#include "core/image/png_codec.hpp"

namespace dravik::core::image {

std::expected<std::string, DecodeError> make_server_icon(std::string_view bytes, DecodeLimits limits) {
  auto decoded = decode_image(bytes, limits);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto encoded = encode_png(resize_lanczos3(*decoded, kServerIconSize, kServerIconSize));
  if (!encoded) return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, std::move(encoded.error())});
  return std::move(*encoded);
}

}  // namespace dravik::core::image

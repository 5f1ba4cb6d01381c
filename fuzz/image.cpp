// Uploaded icons: sniffing, the animation test and the decoders never crash;
// a decoded image stays within the limits (dimensions and decoded bytes) with
// exactly its rows of samples,
// and the server icon made from it is a 64 × 64 PNG of the same layout.

#include "core/image/image_decoder.hpp"
#include "core/image/image_format.hpp"
#include "core/image/lanczos.hpp"
#include "core/image/png_codec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace image = dravik::core::image;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  (void)image::sniff_image_format(input);
  (void)image::gif_is_animated(input);
  // Small limits keep each run fast; the check is the same at any size.
  const image::DecodeLimits limits{.max_width = 256, .max_height = 256, .max_decoded_bytes = 128 * 1024};
  auto decoded = image::decode_image(input, limits);
  if (!decoded) return 0;
  check(decoded->width <= limits.max_width && decoded->height <= limits.max_height, "decoded within the limits");
  check(decoded->samples.size() == decoded->row_bytes() * decoded->height, "one row of samples per line");
  check(decoded->samples.size() <= limits.max_decoded_bytes, "decoded within the byte budget");
  auto encoded = image::encode_png(image::resize_lanczos3(*decoded, 64, 64));
  check(encoded.has_value(), "a decoded image encodes");
  auto again = image::decode_png(*encoded);
  check(again && again->width == 64 && again->height == 64 && again->channels == decoded->channels &&
            again->bit_depth == decoded->bit_depth,
        "the icon decodes as 64 x 64 of the same layout");
  return 0;
}

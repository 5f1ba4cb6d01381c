/*
 * Decodes PNG bytes in memory to a Raster and encodes a Raster to PNG bytes, with libpng reading
 * and writing through callbacks. The outer functions own the libpng structs and the C++ objects;
 * read_png and write_png set the jump point and make the calls that process the image. An error
 * there goes to on_error, which saves the text and jumps back, so the outer function can destroy
 * the structs on success and failure alike. When decoding, sizes are checked from the raw header
 * first and again from what libpng reports.
 */
#include "core/image/png_codec.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>


// libpng reports errors by longjmp: the functions that call into it keep no
// local with a destructor alive across those calls, and pixels live in the
// caller's Raster.
namespace dravik::core::image {

namespace {

constexpr std::size_t kMessageBytes = 200;

struct ErrorText {
  char text[kMessageBytes] = {};
};

// libpng does not allow its error callback to return, so this ends with a jump to the setjmp
// point. The message is copied first, cut to fit the buffer, because the outer function reads it
// after the jump.
void on_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
  if (error != nullptr) std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct MemoryInput {
  const unsigned char* data;
  std::size_t size;
  // Offset of the next unread byte; it never passes `size`.
  std::size_t at;
};

void read_from_memory(png_structp png, png_bytep out, std::size_t length) {
  auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
  // Comparing with the bytes left avoids the overflow that `at + length` could have. png_error
  // does not return, so the copy runs only when enough bytes remain.
  if (length > input->size - input->at) png_error(png, "The PNG data ends too early.");
  std::memcpy(out, input->data + input->at, length);
  input->at += length;
}

// read_png returns just this outcome; decode_png builds the matching DecodeError once the libpng
// structs are gone.
enum class Step { decoded, failed, too_large, over_budget };

constexpr std::size_t kIhdrEnd = 26;  // signature, chunk length and type, width, height, depth and colour

// The fewest samples a pixel of a PNG colour type decodes to (a palette
// becomes RGB, and a transparency chunk may add alpha to either).
unsigned least_channels(unsigned char color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    // Grey needs one sample. An unknown colour type also gets this lowest estimate, which leaves
    // its rejection to libpng.
    default: return 1;
  }
}

// Needs four bytes from `at` on, which the caller must ensure. The cast to unsigned char stops
// bytes from 0x80 up being sign-extended; 00 00 01 00 gives 256.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Step read_png(png_structp png, png_infop info, MemoryInput* input, const DecodeLimits* limits, Raster* out) {
  // A libpng error in the calls below comes back here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) return Step::failed;
  png_set_read_fn(png, input, read_from_memory);
  png_set_user_limits(png, limits->max_width, limits->max_height);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Stored before the check because decode_png words the refusal from the raster's dimensions.
  out->width = width;
  out->height = height;
  if (width > limits->max_width || height > limits->max_height) return Step::too_large;

  const int color = png_get_color_type(png, info);
  // These conversions leave whole 8-bit or 16-bit samples: palette indices become RGB, 1, 2 and
  // 4-bit grey becomes 8-bit, and a tRNS chunk becomes an alpha channel.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  // Gives 7 for an interlaced image and 1 otherwise; it has to be requested before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(png);
  // From here on the getters describe the converted rows: a palette image reports 3 channels, or 4
  // with transparency, instead of 1.
  png_read_update_info(png, info);

  out->channels = png_get_channels(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  // Repeats the budget check with the real channel count, which may include an alpha channel that
  // least_channels did not count, and still before the samples are allocated.
  if (check_decoded_size(width, height, out->channels, out->bytes_per_sample(), *limits)) return Step::over_budget;
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // The row pointers below assume that libpng's row length is the same as the raster's.
  if (row_bytes != out->row_bytes()) png_error(png, "Unexpected PNG row layout.");
  out->samples.resize(row_bytes * height);
  // Each pass of an interlaced image fills in more pixels of the same rows, so the buffer must
  // keep its contents between passes.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out->samples.data() + row_bytes * y, nullptr);
  }
  return Step::decoded;
}

struct MemoryOutput {
  // Not owned: the string belongs to encode_png and outlives the write.
  std::string* bytes;
};

void write_to_memory(png_structp png, png_bytep data, std::size_t length) {
  auto* output = static_cast<MemoryOutput*>(png_get_io_ptr(png));
  output->bytes->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

int color_type_of(std::uint8_t channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

bool write_png(png_structp png, png_infop info, MemoryOutput* output, const Raster* raster,
               PngCompression compression) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, output, write_to_memory, flush_nothing);
  if (compression == PngCompression::Fast) {
    // No filter search per row (flat map colours compress well unfiltered) and zlib's fastest level.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, Z_BEST_SPEED);
  }
  png_set_IHDR(png, info, raster->width, raster->height, raster->bit_depth, color_type_of(raster->channels),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row_bytes = raster->row_bytes();
  for (std::uint32_t y = 0; y < raster->height; ++y) {
    // png_write_row works on its own copy of the row, so dropping const does not let it change the
    // raster.
    png_write_row(png, const_cast<png_bytep>(raster->samples.data() + row_bytes * y));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::expected<Raster, DecodeError> decode_png(std::string_view bytes, DecodeLimits limits) {
  // libpng reads on past the header before it reports the size, so the
  // first chunk's dimensions are checked here.
  if (bytes.size() >= kIhdrEnd && bytes.substr(12, 4) == "IHDR") {
    const std::uint32_t width = big_endian_at(bytes, 16);
    const std::uint32_t height = big_endian_at(bytes, 20);
    if (auto refused = check_dimensions(width, height, limits)) return std::unexpected(std::move(*refused));
    // Depths below 8 count as one byte because they are expanded to 8 bits.
    const unsigned sample_bytes = static_cast<unsigned char>(bytes[24]) == 16 ? 2 : 1;
    if (auto refused = check_decoded_size(width, height, least_channels(static_cast<unsigned char>(bytes[25])),
                                          sample_bytes, limits)) {
      return std::unexpected(std::move(*refused));
    }
  }
  ErrorText error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (png == nullptr) return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, "Out of memory."});
  png_infop info = png_create_info_struct(png);
  MemoryInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  Raster raster;
  const Step step = info == nullptr ? Step::failed : read_png(png, info, &input, &limits, &raster);
  png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
  // The dereference relies on check_dimensions refusing the same numbers that read_png found too
  // large; the budget case below works the same way.
  if (step == Step::too_large) return std::unexpected(*check_dimensions(raster.width, raster.height, limits));
  if (step == Step::over_budget) {
    return std::unexpected(
        *check_decoded_size(raster.width, raster.height, raster.channels, raster.bytes_per_sample(), limits));
  }
  if (step == Step::failed) {
    return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, std::string("PNG: ") + error.text});
  }
  return raster;
}

std::expected<std::string, std::string> encode_png(const Raster& raster, PngCompression compression) {
  // write_png steps through row_bytes() * height bytes without further checks, so the buffer must
  // have exactly that size: 12 bytes for 2×2 pixels of 8-bit RGB.
  if (raster.channels < 1 || raster.channels > 4 || (raster.bit_depth != 8 && raster.bit_depth != 16) ||
      raster.width == 0 || raster.height == 0 || raster.samples.size() != raster.row_bytes() * raster.height) {
    return std::unexpected(std::string("The image to encode is malformed."));
  }
  ErrorText error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string("Out of memory."));
  png_infop info = png_create_info_struct(png);
  std::string bytes;
  MemoryOutput output{&bytes};
  const bool written = info != nullptr && write_png(png, info, &output, &raster, compression);
  png_destroy_write_struct(&png, info == nullptr ? nullptr : &info);
  if (!written) return std::unexpected(std::string("PNG: ") + error.text);
  return bytes;
}

}  // namespace dravik::core::image

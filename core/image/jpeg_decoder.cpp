/*
 * Decodes JPEG data into 8-bit grey or RGB rows through libjpeg. decode_jpeg owns the
 * decompressor, the error manager and the raster, while read_jpeg does the work on pointers to
 * them and reports a Step. Each Step is then turned into the raster or an error, after the
 * decompressor is destroyed.
 */
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>

#include "core/image/jpeg_decoder.hpp"

// libjpeg reports errors through error_exit, which longjmps back to
// read_jpeg; that frame keeps no local with a destructor.
namespace dravik::core::image {

namespace {

struct ErrorManager {
  // Must stay the first member: libjpeg knows only this part, and on_error_exit casts its address
  // back to the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->text);
  // libjpeg requires that error_exit does not return; the text is formatted beforehand, while the
  // decompressor still holds the error's details.
  std::longjmp(manager->jump, 1);
}

// Keeps libjpeg's warnings and trace messages off stderr.
void on_message(j_common_ptr, int) {}

enum class Step { decoded, failed, too_large, over_budget, unsupported };

Step read_jpeg(jpeg_decompress_struct* info, ErrorManager* errors, const unsigned char* data, std::size_t size,
               DecodeLimits limits, Raster* out) {
  // Set before the first libjpeg call, as even creating the decompressor can raise an error.
  if (setjmp(errors->jump)) return Step::failed;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, data, static_cast<unsigned long>(size));
  jpeg_read_header(info, TRUE);
  // Stored before the checks, because decode_jpeg builds its refusal from these sizes.
  out->width = info->image_width;
  out->height = info->image_height;
  if (info->image_width > limits.max_width || info->image_height > limits.max_height) return Step::too_large;
  if (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK) return Step::unsupported;
  info->out_color_space = info->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  out->channels = info->num_components == 1 ? 1 : 3;
  out->bit_depth = 8;
  if (check_decoded_size(out->width, out->height, out->channels, 1, limits)) return Step::over_budget;
  jpeg_start_decompress(info);
  // The rows below are sized for out->channels; a different count from libjpeg would not fit them.
  if (info->output_components != out->channels) return Step::failed;
  const std::size_t row_bytes = out->row_bytes();
  out->samples.resize(row_bytes * out->height);
  while (info->output_scanline < info->output_height) {
    // Rows lie one after another: with 300 bytes a row, scanline 2 starts at byte 600. libjpeg
    // advances output_scanline with each line read.
    JSAMPROW row = out->samples.data() + row_bytes * info->output_scanline;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return Step::decoded;
}

}  // namespace

std::expected<Raster, DecodeError> decode_jpeg(std::string_view bytes, DecodeLimits limits) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error_exit;
  errors.base.emit_message = on_message;
  Raster raster;
  const Step step = read_jpeg(&info, &errors, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              limits, &raster);
  // Runs for every outcome, including a jump out of the middle of decoding, so libjpeg's memory is
  // freed here alone.
  jpeg_destroy_decompress(&info);
  switch (step) {
    case Step::decoded: return raster;
    case Step::too_large: return std::unexpected(*check_dimensions(raster.width, raster.height, limits));
    case Step::over_budget:
      return std::unexpected(*check_decoded_size(raster.width, raster.height, raster.channels, 1, limits));
    case Step::unsupported:
      return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, "CMYK JPEG images are not supported."});
    case Step::failed: break;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, std::string("JPEG: ") + errors.text});
}

}  // namespace dravik::core::image

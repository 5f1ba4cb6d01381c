/*
 * Turns a ZIP compression method number into a decoder that yields an entry's plain bytes. Stored
 * data gets its own decoder, while each other method builds a codec engine that drive() wraps in a
 * StreamDecoder together with the caller's source. The two switches must list the same methods,
 * since has_entry_decoder() answers for make_entry_decoder() without building anything.
 */
#include "core/archive/entry_decoder.hpp"

#include "core/archive/codec_bzip2.hpp"
#include "core/archive/codec_deflate.hpp"
#include "core/archive/codec_deflate64.hpp"
#include "core/archive/codec_lzma.hpp"
#include "core/archive/codec_stored.hpp"
#include "core/archive/codec_stream_decoder.hpp"
#include "core/archive/codec_xz.hpp"
#include "core/archive/codec_zstd.hpp"

namespace dravik::core::archive {
namespace {

// Tested only for LZMA: flags of 0x0802 & 2 give 2, so the marker counts as present.
constexpr std::uint16_t kLzmaEndMarkerFlag = 1u << 1;

using EngineOrError = std::expected<std::unique_ptr<CodecEngine>, std::string>;

std::expected<std::unique_ptr<EntryDecoder>, std::string> drive(EngineOrError engine, std::string format_name,
                                                                CompressedSource& source) {
  // An engine that could not be built passes its own sentence on, without the format name.
  if (!engine) return std::unexpected(engine.error());
  return std::make_unique<StreamDecoder>(std::move(*engine), std::move(format_name), source);
}

}  // namespace

bool has_entry_decoder(std::uint16_t method) {
  // Method has a fixed 16-bit underlying type, so casting an unlisted number is well defined; it
  // matches no case and falls out of the switch.
  switch (static_cast<Method>(method)) {
    case Method::Stored:
    case Method::Deflate:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Lzma:
    case Method::Zstd:
    case Method::Xz:
      return true;
  }
  return false;
}

std::expected<std::unique_ptr<EntryDecoder>, std::string> make_entry_decoder(std::uint16_t method,
                                                                             std::uint16_t general_flags,
                                                                             std::uint64_t uncompressed_size,
                                                                             CompressedSource& source) {
  switch (static_cast<Method>(method)) {
    case Method::Stored:
      return make_stored_decoder(source);
    case Method::Deflate:
      return drive(make_deflate_engine(), "deflate", source);
    case Method::Deflate64:
      return drive(make_deflate64_engine(), "deflate64", source);
    case Method::Bzip2:
      return drive(make_bzip2_engine(), "bzip2", source);
    case Method::Lzma:
      return drive(make_lzma_engine((general_flags & kLzmaEndMarkerFlag) != 0, uncompressed_size), "LZMA", source);
    case Method::Zstd:
      return drive(make_zstd_engine(), "zstd", source);
    case Method::Xz:
      return drive(make_xz_engine(), "xz", source);
  }
  // Reached for numbers without a case: 99 gives "unsupported compression method 99".
  return std::unexpected("unsupported compression method " + std::to_string(method));
}

}  // namespace dravik::core::archive

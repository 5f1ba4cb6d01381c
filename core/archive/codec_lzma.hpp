#pragma once

#include <cstdint>
#include <memory>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// LZMA as ZIP stores it: 2-byte encoder version, 2-byte properties size (5),
// the 5 LZMA properties, then raw LZMA1 data. With end_marker the data ends
// with LZMA's end-of-stream marker; without it, after uncompressed_size bytes
// (a marker right there is tolerated, as some encoders write one anyway).
std::unique_ptr<CodecEngine> make_lzma_engine(bool end_marker, std::uint64_t uncompressed_size);

}  // namespace dravik::core::archive

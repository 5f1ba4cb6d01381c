#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// Raw Deflate (no zlib header) through zlib.
std::expected<std::unique_ptr<CodecEngine>, std::string> make_deflate_engine();

}  // namespace dravik::core::archive

#pragma once

#include <memory>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// Deflate64 through our own Deflate64Inflater.
std::unique_ptr<CodecEngine> make_deflate64_engine();

}  // namespace dravik::core::archive

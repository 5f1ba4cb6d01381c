#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// One bzip2 stream through libbz2.
std::expected<std::unique_ptr<CodecEngine>, std::string> make_bzip2_engine();

}  // namespace dravik::core::archive

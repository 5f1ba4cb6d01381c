#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// One .xz stream through liblzma; its integrity checks are verified.
std::expected<std::unique_ptr<CodecEngine>, std::string> make_xz_engine();

}  // namespace dravik::core::archive

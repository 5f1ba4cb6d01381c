#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// Zstandard through libzstd: one or more frames back to back (skippable frames included).
std::expected<std::unique_ptr<CodecEngine>, std::string> make_zstd_engine();

}  // namespace dravik::core::archive

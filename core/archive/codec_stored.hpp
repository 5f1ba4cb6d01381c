#pragma once

#include <memory>

#include "core/archive/entry_decoder.hpp"

namespace dravik::core::archive {

// Method 0: the entry's bytes as they are; its end is wherever the source ends.
std::unique_ptr<EntryDecoder> make_stored_decoder(CompressedSource& source);

}  // namespace dravik::core::archive

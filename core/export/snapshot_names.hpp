#pragma once

// Snapshot file names: "<unix millis>_<sanitised label>.json".

#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::core::export_ {

// Each character that is Unicode Alphabetic or Numeric, or `-`, stays; every
// other character (`_` included, an ill-formed UTF-8 sequence counting as
// one) becomes one `_`. Nothing is trimmed or shortened.
std::string sanitize_snapshot_label(std::string_view label);

std::string snapshot_file_name(std::int64_t created_at, std::string_view label);

// True when the text after the name's last dot is exactly "json" and that
// dot is not the name's first character.
bool has_json_extension(std::string_view name);

// What a name given by a client may be: one path component ending in
// ".json" (no `/`, `\` or NUL). Anything else is treated as not found.
bool is_plain_snapshot_name(std::string_view name);

struct SnapshotNameParts {
  std::int64_t created_at = 0;
  std::string label;
};

// From a name with a json extension: the text before the stem's first `_`
// as a signed decimal (0 when it is not one), the rest with `_` as spaces;
// a stem without `_` is labelled "Snapshot".
SnapshotNameParts parse_snapshot_name(std::string_view name);

}  // namespace dravik::core::export_

#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace dravik::core::json {

// What the grammar wanted after the last value the parser delivered.
enum class Expecting { RootValue, End, FirstItem, NextItem, FirstMember, NextMember, Colon };

struct SyntaxDiagnosis {
  std::string_view description;  // serde_json's wording, e.g. "expected `,` or `]`"
  std::size_t index;             // serde's place is Source::position_of(index)
  // Where the value holding the error starts, when the error is inside one.
  std::optional<std::size_t> value_begin;
};

// nlohmann reports where it gave up but not in serde_json's terms, so the
// stretch after `from` (the end of the last good token) is walked again with
// serde_json's rules to name the error and its place exactly. Empty when
// these rules find nothing wrong there.
std::optional<SyntaxDiagnosis> diagnose_syntax(std::string_view text, Expecting expecting,
                                               std::size_t from);

}  // namespace dravik::core::json

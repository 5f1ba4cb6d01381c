/*
 * Builds a table of malformed, oversized or over-nested inputs as raw bytes, each paired with the
 * error it should bring. Tests loop over the table and feed the bytes to the reader, so a new
 * entry reaches those loops without further code. Several entries sit just past a limit, or have
 * more than one fault, and so pin which check comes first.
 */
#pragma once

// NBT inputs every strict reader must refuse, with how the reader says so.

#include <cstdint>
#include <vector>

#include "core/world/nbt_reader.hpp"
#include "tests/core/world/nbt_bytes.hpp"

namespace dravik::core::world::testing {

// The reader test compares tag only when kind is UnknownTag and count only when it is TooLarge, so
// other entries leave them at zero.
struct HostileCase {
  const char* name;
  Bytes bytes;
  NbtError::Kind kind;
  std::uint8_t tag = 0;
  std::int64_t count = 0;
};

// Each pass writes an element tag of 9 and a count of 1, so the list "v" holds a list that holds a
// list; depth 2 gives three lists, the innermost an empty one of tag 1. The root compound gets no
// end tag, so this input is incomplete at any depth.
inline Bytes deep_lists(int depth) {
  Bytes bytes = Bytes::root().u8(9).text("v");
  for (int i = 0; i < depth; ++i) bytes.u8(9).i32(1);
  return bytes.u8(1).i32(0);
}

inline std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  cases.push_back({"empty input", Bytes{}, NbtError::Kind::UnexpectedEnd});
  cases.push_back({"root is a list", Bytes{}.u8(9).text(""), NbtError::Kind::UnknownTag, 9});
  // The count limit has to be tested before the bytes left, or this would report UnexpectedEnd.
  cases.push_back({"list count 2^31-1 with 8 bytes left",
                   Bytes::root().u8(9).text("v").u8(4).i32(0x7FFFFFFF).fill(8), NbtError::Kind::TooLarge, 0, 0x7FFFFFFF});
  cases.push_back({"list of 1,000,001", Bytes::root().u8(9).text("v").u8(1).i32(1'000'001).fill(8), NbtError::Kind::TooLarge,
                   0, 1'000'001});
  // The count is exactly at the limit, so the failure comes from the 8,000,000 bytes needed
  // against the 8 present.
  cases.push_back({"list of 1,000,000 longs with 8 bytes left",
                   Bytes::root().u8(9).text("v").u8(4).i32(1'000'000).fill(8), NbtError::Kind::UnexpectedEnd});
  cases.push_back({"list of end tags", Bytes::root().u8(9).text("v").u8(0).i32(1), NbtError::Kind::UnknownTag, 0});
  cases.push_back({"list of unknown tags", Bytes::root().u8(9).text("v").u8(13).i32(1), NbtError::Kind::UnknownTag, 13});
  cases.push_back({"int array of 2^31-1 with 8 bytes left",
                   Bytes::root().u8(11).text("v").i32(0x7FFFFFFF).fill(8), NbtError::Kind::UnexpectedEnd});
  // 2^30 elements of 8 bytes make 2^33, which wraps to 0 in 32 bits and would then seem to fit.
  cases.push_back({"long array of 2^30 with 8 bytes left",
                   Bytes::root().u8(12).text("v").i32(0x40000000).fill(8), NbtError::Kind::UnexpectedEnd});
  cases.push_back({"byte array of 2^31 with 8 bytes left", Bytes::root().u8(7).text("v").be(0x80000000U, 4).fill(8),
                   NbtError::Kind::UnexpectedEnd});
  // Counts above the limit or below zero report UnexpectedEnd, while a permitted count with too
  // few bytes, such as 1000, reports Io.
  cases.push_back({"byte array over 64 MiB", Bytes::root().u8(7).text("v").i32(kNbtMaxByteArray + 1).fill(8),
                   NbtError::Kind::UnexpectedEnd});
  cases.push_back({"negative byte array", Bytes::root().u8(7).text("v").i32(-1).fill(8), NbtError::Kind::UnexpectedEnd});
  cases.push_back({"byte array past the end", Bytes::root().u8(7).text("v").i32(1000).fill(8), NbtError::Kind::Io});
  cases.push_back({"nesting 100,000 lists deep", deep_lists(100'000), NbtError::Kind::Invalid});
  // These compounds are never closed either, so Invalid shows that the depth limit stops the read
  // before the input runs out.
  Bytes deep_compounds = Bytes::root();
  for (int i = 0; i < 100'000; ++i) deep_compounds.u8(10).text("");
  cases.push_back({"nesting 100,000 compounds deep", deep_compounds, NbtError::Kind::Invalid});
  cases.push_back({"string length past the end", Bytes::root().u8(8).text("v").be(65535, 2).fill(8),
                   NbtError::Kind::UnexpectedEnd});
  cases.push_back({"name length past the end", Bytes::root().u8(8).be(40, 2).fill(3), NbtError::Kind::UnexpectedEnd});
  cases.push_back({"invalid UTF-8 in a string", Bytes::root().u8(8).text("v").text("a\xFF").u8(0), NbtError::Kind::Invalid});
  // These three bytes would decode to U+D800, which strict UTF-8 forbids.
  cases.push_back({"surrogate in a name", Bytes::root().u8(1).text("\xED\xA0\x80").u8(1).u8(0), NbtError::Kind::Invalid});
  // C0 80 is the two-byte form of NUL found in Java's modified UTF-8; strict UTF-8 rejects it as
  // overlong.
  cases.push_back({"encoded NUL in a name", Bytes::root().u8(1).text("\xC0\x80").u8(1).u8(0), NbtError::Kind::Invalid});
  cases.push_back({"unknown tag in a compound", Bytes::root().u8(13).text("v").u8(0), NbtError::Kind::UnknownTag, 13});
  cases.push_back({"compound never closed", Bytes::root().u8(1).text("v").u8(1), NbtError::Kind::UnexpectedEnd});
  return cases;
}

}  // namespace dravik::core::world::testing

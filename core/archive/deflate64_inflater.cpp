/*
 * Decodes a Deflate64 stream through a state machine that can pause whenever input or output space
 * runs out. inflate() alternates refill(), which moves input bytes into a 64-bit buffer, with
 * step(), which runs the handler for the current stage. Handlers take fields from the low end of
 * that buffer and set the next stage. Headers lead to a stored copy or to Huffman tables, and
 * decoded symbols become literals or matches copied from the 64 KiB window. All progress lives in
 * members, so the next call resumes at the same stage.
 */
#include "core/archive/deflate64_inflater.hpp"

#include <algorithm>

namespace dravik::core::archive {
namespace {

// The window size is a power of two, so masking wraps a position: 65535 + 1 becomes 0.
constexpr std::size_t kWindowMask = Deflate64Inflater::kWindowSize - 1;
constexpr int kMaxBufferedBits = 56;  // refill stops here so a whole byte always fits
// 256 literals, the end-of-block code and 29 length codes; the 5-bit header field could ask for up
// to 288.
constexpr int kMaxLiteralCodes = 286;
constexpr int kCodeLengthCodes = 19;
constexpr std::uint16_t kEndOfBlock = 256;
// With this much input left, two refills per symbol can never run dry.
constexpr std::size_t kFastInputMargin = 16;
// The longest code plus the most extra bits: 31 bits for a length, 29 for a distance. decode_fast
// relies on both fitting into one refill.
constexpr int kMaxLengthBits = 15 + 16;
constexpr int kMaxDistanceBits = 15 + 14;

// Code length n in the header belongs to symbol kCodeLengthOrder[n]. With only 4 sent, symbols 16,
// 17, 18 and 0 get a length and the others stay at zero.
constexpr std::array<std::uint8_t, kCodeLengthCodes> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length codes 257..285; Deflate64 turns 285 into 3 + 16 extra bits.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// Symbol 266 is index 9: base 13 and one extra bit, so 13 or 14. Symbol 285 reaches from 3 to 3 +
// 65535 = 65538.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31; 30 and 31 exist only in Deflate64.
constexpr std::array<std::uint16_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Symbol 31 reaches 49153 + 16383 = 65536, exactly the window size, so no distance can point
// beyond the window.
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

}  // namespace

// The buffers and positions of a single inflate() call. Whatever must outlive the call belongs in
// the inflater's members instead.
struct Deflate64Inflater::Cursor {
  std::span<const std::uint8_t> in;
  std::size_t in_pos = 0;
  std::span<std::uint8_t> out;
  std::size_t out_pos = 0;

  bool output_full() const { return out_pos == out.size(); }
};

Deflate64Inflater::Deflate64Inflater() : window_(std::make_unique<std::uint8_t[]>(kWindowSize)) {}

std::expected<Deflate64Inflater::Progress, std::string> Deflate64Inflater::inflate(std::span<const std::uint8_t> in,
                                                                                   std::span<std::uint8_t> out) {
  if (error_) return std::unexpected(*error_);
  Cursor cursor{in, 0, out, 0};
  while (stage_ != Stage::Finished) {
    // Handlers look only at bit_count_ to decide whether a field is complete, so the buffer is
    // topped up before every step.
    refill(cursor);
    auto result = step(cursor);
    if (!result) {
      error_ = result.error();
      return std::unexpected(*error_);
    }
    // Steps that read a run of fields (code lengths) can drain the bit buffer
    // mid-run; that is only the end of this call once the input is gone too.
    if (*result == StepResult::NeedInput && cursor.in_pos < cursor.in.size()) continue;
    // The stage is left as it is, so the next call repeats the step that could not go on.
    if (*result != StepResult::Continue) break;
  }
  // Consumed bytes include those still waiting in the bit buffer; after the final block,
  // bytes_past_end() tells how many of them were not part of the stream.
  return Progress{cursor.in_pos, cursor.out_pos, finished()};
}

// Tops up the bit buffer above the bits already held; the next bit to decode is always bit 0.
// While input lasts, at least 56 bits are available afterwards.
void Deflate64Inflater::refill(Cursor& cursor) {
  if (bit_count_ <= kMaxBufferedBits && cursor.in.size() - cursor.in_pos >= sizeof(std::uint64_t)) {
    // Whole-word load (little-endian assembly is what Deflate's bit order needs).
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < sizeof word; ++i) word |= std::uint64_t{cursor.in[cursor.in_pos + i]} << (8 * i);
    bit_buffer_ |= word << bit_count_;
    // Counts only the whole bytes that fit below bit 63. With 10 bits held, (63 - 10) / 8 = 6
    // bytes are taken, giving 58 bits.
    const int taken = (63 - bit_count_) / 8;
    cursor.in_pos += static_cast<std::size_t>(taken);
    bit_count_ += taken * 8;
    // Bits above bit_count_ came from bytes not taken; clear them so peeks stay honest.
    bit_buffer_ &= (std::uint64_t{1} << bit_count_) - 1;
    return;
  }
  // Fewer than 8 input bytes are left, so a word load would read past the end; take them one at a
  // time.
  while (bit_count_ <= kMaxBufferedBits && cursor.in_pos < cursor.in.size()) {
    bit_buffer_ |= std::uint64_t{cursor.in[cursor.in_pos++]} << bit_count_;
    bit_count_ += 8;
  }
}

// Writes to the window as well as to out, because later matches read their history from the window
// and out belongs to the caller. The caller must have checked that output space is left.
void Deflate64Inflater::emit(Cursor& cursor, std::uint8_t byte) {
  window_[window_pos_] = byte;
  window_pos_ = (window_pos_ + 1) & kWindowMask;
  ++produced_total_;
  cursor.out[cursor.out_pos++] = byte;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::step(Cursor& cursor) {
  switch (stage_) {
    case Stage::BlockHeader:
      return read_block_header();
    case Stage::StoredHeader:
      return read_stored_header();
    case Stage::StoredCopy:
      return copy_stored(cursor);
    case Stage::TableSizes:
      return read_table_sizes();
    case Stage::CodeLengthCodes:
      return read_code_length_codes();
    case Stage::CodeLengths:
      return read_code_lengths();
    case Stage::LiteralLength:
      // Near the end of the input the careful handler takes over, which checks each field against
      // the bits really present.
      if (cursor.in.size() - cursor.in_pos >= kFastInputMargin) return decode_fast(cursor);
      return read_literal_length(cursor);
    case Stage::Distance:
      return read_distance();
    case Stage::Copy:
      return copy_match(cursor);
    case Stage::Finished:
      break;
  }
  return StepResult::OutputFull;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_block_header() {
  if (bit_count_ < 3) return StepResult::NeedInput;
  // Bit 0 marks the last block and bits 1 and 2 give the type: the bits 101 mean a final block of
  // type 2, with dynamic tables.
  final_block_ = peek(1) != 0;
  const auto type = static_cast<int>((bit_buffer_ >> 1) & 3u);
  drop(3);
  switch (type) {
    case 0:
      stage_ = Stage::StoredHeader;
      return StepResult::Continue;
    case 1:
      if (auto fixed = use_fixed_tables(); !fixed) return std::unexpected(fixed.error());
      stage_ = Stage::LiteralLength;
      return StepResult::Continue;
    case 2:
      stage_ = Stage::TableSizes;
      return StepResult::Continue;
    default:
      return std::unexpected("invalid block type");
  }
}

// Rebuilt for every fixed block, since dynamic blocks overwrite the same two tables. The lengths
// cover all 288 symbols to make the code complete; 286 and 287 have no entry in kLengthBase and
// are rejected when decoded.
std::expected<void, std::string> Deflate64Inflater::use_fixed_tables() {
  std::array<std::uint8_t, 288> literal_lengths{};
  std::fill(literal_lengths.begin(), literal_lengths.begin() + 144, 8);
  std::fill(literal_lengths.begin() + 144, literal_lengths.begin() + 256, 9);
  std::fill(literal_lengths.begin() + 256, literal_lengths.begin() + 280, 7);
  std::fill(literal_lengths.begin() + 280, literal_lengths.end(), 8);
  std::array<std::uint8_t, 32> distance_lengths{};
  distance_lengths.fill(5);
  if (auto built = literal_table_.build(literal_lengths, HuffmanTable::Completeness::Required); !built) return built;
  return distance_table_.build(distance_lengths, HuffmanTable::Completeness::Required);
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_stored_header() {
  // Refills add whole bytes, so the remainder is what is left of the current byte: 53 bits held
  // drop 5 and leave 48. Repeating this after NeedInput drops nothing more.
  drop(bit_count_ % 8);  // stored data starts on a byte boundary
  if (bit_count_ < 32) return StepResult::NeedInput;
  const auto length = static_cast<std::uint16_t>(peek(16));
  const auto complement = static_cast<std::uint16_t>(bit_buffer_ >> 16);
  // The cast back to 16 bits is needed because ~ works on an int: for 0xFFFA it gives 0xFFFF0005,
  // which becomes 5 only after the cast.
  if (length != static_cast<std::uint16_t>(~complement)) {
    return std::unexpected("stored block length does not match its complement");
  }
  drop(32);
  stored_left_ = length;
  stage_ = Stage::StoredCopy;
  return StepResult::Continue;
}

Deflate64Inflater::StepResult Deflate64Inflater::copy_stored(Cursor& cursor) {
  while (stored_left_ > 0) {
    if (cursor.output_full()) return StepResult::OutputFull;
    std::uint8_t byte = 0;
    // Bytes already pulled into the bit buffer come before those still in the input, so they must
    // be used up first. The count is a multiple of 8 here, so below 8 means empty.
    if (bit_count_ >= 8) {
      byte = static_cast<std::uint8_t>(peek(8));
      drop(8);
    } else if (cursor.in_pos < cursor.in.size()) {
      byte = cursor.in[cursor.in_pos++];
    } else {
      return StepResult::NeedInput;
    }
    emit(cursor, byte);
    --stored_left_;
  }
  stage_ = final_block_ ? Stage::Finished : Stage::BlockHeader;
  return StepResult::Continue;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_table_sizes() {
  if (bit_count_ < 14) return StepResult::NeedInput;
  // Three fields in 14 bits: 5, 5 and 4 wide, each stored minus its minimum. At most 286 + 32 =
  // 318 lengths can follow, which fits into lengths_.
  literal_count_ = static_cast<int>(peek(5)) + 257;
  distance_count_ = static_cast<int>((bit_buffer_ >> 5) & 31u) + 1;
  code_length_count_ = static_cast<int>((bit_buffer_ >> 10) & 15u) + 4;
  drop(14);
  if (literal_count_ > kMaxLiteralCodes) return std::unexpected("too many literal/length codes");
  lengths_.fill(0);
  lengths_read_ = 0;
  stage_ = Stage::CodeLengthCodes;
  return StepResult::Continue;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_code_length_codes() {
  // lengths_read_ is a member, so after NeedInput the loop goes on with the next length instead of
  // starting over.
  for (; lengths_read_ < code_length_count_; ++lengths_read_) {
    if (bit_count_ < 3) return StepResult::NeedInput;
    lengths_[kCodeLengthOrder[lengths_read_]] = static_cast<std::uint8_t>(peek(3));
    drop(3);
  }
  auto built =
      code_length_table_.build(std::span(lengths_).first(kCodeLengthCodes), HuffmanTable::Completeness::Required);
  if (!built) return std::unexpected("invalid code length code: " + built.error());
  // The same array now receives the literal and distance lengths, so it may be cleared only after
  // the table is built.
  lengths_.fill(0);
  lengths_read_ = 0;
  stage_ = Stage::CodeLengths;
  return StepResult::Continue;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_code_lengths() {
  // Both alphabets form one run of lengths, so a repeat may start among the literal lengths and
  // end among the distance lengths.
  const int total = literal_count_ + distance_count_;
  while (lengths_read_ < total) {
    const auto decoded = code_length_table_.decode(bit_buffer_, bit_count_);
    if (decoded.kind == HuffmanTable::Decoded::Kind::NeedMoreBits) return StepResult::NeedInput;
    if (decoded.kind == HuffmanTable::Decoded::Kind::Invalid) return std::unexpected("invalid code length code");
    if (decoded.symbol < 16) {
      drop(decoded.length);
      lengths_[lengths_read_++] = static_cast<std::uint8_t>(decoded.symbol);
      continue;
    }
    // 16: repeat the previous length 3..6 times; 17: 3..10 zeros; 18: 11..138 zeros.
    const int extra_bits = decoded.symbol == 16 ? 2 : decoded.symbol == 17 ? 3 : 7;
    const int base = decoded.symbol == 18 ? 11 : 3;
    // Nothing has been dropped yet, so when the extra bits are missing the symbol is simply
    // decoded again later.
    if (decoded.length + extra_bits > bit_count_) return StepResult::NeedInput;
    // Symbol 18 with extra bits of value 20 gives 11 + 20 = 31 zeros.
    const int repeat = base + static_cast<int>((bit_buffer_ >> decoded.length) & ((1u << extra_bits) - 1));
    if (decoded.symbol == 16 && lengths_read_ == 0) return std::unexpected("length repeat with no previous length");
    if (lengths_read_ + repeat > total) return std::unexpected("code lengths repeat past the end");
    const std::uint8_t value = decoded.symbol == 16 ? lengths_[lengths_read_ - 1] : 0;
    drop(decoded.length + extra_bits);
    std::fill_n(lengths_.begin() + lengths_read_, repeat, value);
    lengths_read_ += repeat;
  }
  // Only symbol 256 leads out of a compressed block, so without a code for it the block could not
  // end.
  if (lengths_[kEndOfBlock] == 0) return std::unexpected("missing end-of-block code");
  const auto all = std::span(lengths_);
  if (auto built = literal_table_.build(all.first(literal_count_), HuffmanTable::Completeness::SingleCodeAllowed);
      !built) {
    return std::unexpected("invalid literal/length code lengths: " + built.error());
  }
  if (auto built = distance_table_.build(all.subspan(literal_count_, distance_count_),
                                         HuffmanTable::Completeness::SingleCodeAllowed);
      !built) {
    return std::unexpected("invalid distance code lengths: " + built.error());
  }
  stage_ = Stage::LiteralLength;
  return StepResult::Continue;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_literal_length(Cursor& cursor) {
  // Checked before decoding, as the symbol may be a literal. When the output fills up exactly,
  // even an end-of-block code waits for a call with more room.
  if (cursor.output_full()) return StepResult::OutputFull;
  const auto decoded = literal_table_.decode(bit_buffer_, bit_count_);
  if (decoded.kind == HuffmanTable::Decoded::Kind::NeedMoreBits) return StepResult::NeedInput;
  if (decoded.kind == HuffmanTable::Decoded::Kind::Invalid) return std::unexpected("invalid literal/length code");
  if (decoded.symbol < kEndOfBlock) {
    drop(decoded.length);
    emit(cursor, static_cast<std::uint8_t>(decoded.symbol));
    return StepResult::Continue;
  }
  if (decoded.symbol == kEndOfBlock) {
    drop(decoded.length);
    stage_ = final_block_ ? Stage::Finished : Stage::BlockHeader;
    return StepResult::Continue;
  }
  const std::size_t index = decoded.symbol - 257u;
  if (index >= kLengthBase.size()) return std::unexpected("invalid literal/length code");
  const int extra_bits = kLengthExtra[index];
  if (decoded.length + extra_bits > bit_count_) return StepResult::NeedInput;
  // The extra bits sit just above the code. Symbol 285 with extra bits of value 100 gives 3 + 100
  // = 103.
  match_length_ = kLengthBase[index] + ((bit_buffer_ >> decoded.length) & ((std::uint64_t{1} << extra_bits) - 1));
  drop(decoded.length + extra_bits);
  // The length bits are gone from the buffer, so a pause from here on must resume at the distance,
  // with match_length_ kept.
  stage_ = Stage::Distance;
  return StepResult::Continue;
}

// The common case in one loop: literals and whole matches while input is
// plentiful. Same rules as read_literal_length/read_distance/copy_match; it
// hands over to them (by leaving the stage set) as soon as input runs low.
std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::decode_fast(Cursor& cursor) {
  using Kind = HuffmanTable::Decoded::Kind;
  // The first refill takes at most 7 of the 16 bytes, which leaves 9, enough for a second 8-byte
  // load.
  while (cursor.in.size() - cursor.in_pos >= kFastInputMargin) {
    if (cursor.output_full()) return StepResult::OutputFull;
    refill(cursor);
    const auto literal = literal_table_.decode(bit_buffer_, bit_count_);
    if (literal.kind == Kind::Invalid) return std::unexpected("invalid literal/length code");
    // Leaves with Continue, not NeedInput; inflate() then refills and picks a handler again.
    if (literal.kind == Kind::NeedMoreBits) break;
    if (literal.symbol < kEndOfBlock) {
      drop(literal.length);
      emit(cursor, static_cast<std::uint8_t>(literal.symbol));
      continue;
    }
    if (literal.symbol == kEndOfBlock) {
      drop(literal.length);
      stage_ = final_block_ ? Stage::Finished : Stage::BlockHeader;
      return StepResult::Continue;
    }
    const std::size_t index = literal.symbol - 257u;
    if (index >= kLengthBase.size()) return std::unexpected("invalid literal/length code");
    // A refill leaves at least 56 bits, which is why the extra bits below are used without
    // comparing them to bit_count_.
    static_assert(kMaxLengthBits < 56 && kMaxDistanceBits < 56);
    const int length_extra = kLengthExtra[index];
    match_length_ = kLengthBase[index] + ((bit_buffer_ >> literal.length) & ((std::uint64_t{1} << length_extra) - 1));
    drop(literal.length + length_extra);
    stage_ = Stage::Distance;
    // After 56 bits a 31-bit length can leave only 25, too few for a 29-bit distance.
    if (bit_count_ < kMaxDistanceBits) refill(cursor);
    const auto distance = distance_table_.decode(bit_buffer_, bit_count_);
    if (distance.kind == Kind::Invalid || distance.symbol >= kDistanceBase.size()) {
      return std::unexpected("invalid distance code");
    }
    if (distance.kind == Kind::NeedMoreBits) break;
    const int distance_extra = kDistanceExtra[distance.symbol];
    match_distance_ = kDistanceBase[distance.symbol] +
                      ((bit_buffer_ >> distance.length) & ((std::uint64_t{1} << distance_extra) - 1));
    drop(distance.length + distance_extra);
    if (match_distance_ > produced_total_) return std::unexpected("distance too far back");
    stage_ = Stage::Copy;
    // On Continue the stage is LiteralLength again, ready for the next round. On OutputFull it
    // stays at Copy and the rest of the match follows in the next call.
    if (copy_match(cursor) == StepResult::OutputFull) return StepResult::OutputFull;
  }
  return StepResult::Continue;
}

std::expected<Deflate64Inflater::StepResult, std::string> Deflate64Inflater::read_distance() {
  const auto decoded = distance_table_.decode(bit_buffer_, bit_count_);
  if (decoded.kind == HuffmanTable::Decoded::Kind::NeedMoreBits) return StepResult::NeedInput;
  if (decoded.kind == HuffmanTable::Decoded::Kind::Invalid || decoded.symbol >= kDistanceBase.size()) {
    return std::unexpected("invalid distance code");
  }
  const int extra_bits = kDistanceExtra[decoded.symbol];
  if (decoded.length + extra_bits > bit_count_) return StepResult::NeedInput;
  // Symbol 10 has base 33 and 4 extra bits; with extra bits of value 7 the distance is 40.
  match_distance_ =
      kDistanceBase[decoded.symbol] + ((bit_buffer_ >> decoded.length) & ((std::uint64_t{1} << extra_bits) - 1));
  drop(decoded.length + extra_bits);
  // After 3 bytes of output a distance of 5 would reach window bytes that were never written.
  if (match_distance_ > produced_total_) return std::unexpected("distance too far back");
  stage_ = Stage::Copy;
  return StepResult::Continue;
}

// Copies as much of the match as the output can hold. A match of 300 with room for 100 leaves 200
// in match_length_, and the same distance still fits because window_pos_ has moved along.
Deflate64Inflater::StepResult Deflate64Inflater::copy_match(Cursor& cursor) {
  const std::size_t count = std::min(match_length_, cursor.out.size() - cursor.out_pos);
  std::uint8_t* out = cursor.out.data() + cursor.out_pos;
  // The subtraction may wrap below zero and the mask corrects it: position 2 minus 5 becomes
  // 65533. A distance of 65536 gives window_pos_ itself, so each old byte must be read before it
  // is overwritten.
  std::size_t from = (window_pos_ - match_distance_) & kWindowMask;
  for (std::size_t i = 0; i < count; ++i) {
    // Byte by byte: a match may overlap the bytes it is producing.
    const std::uint8_t byte = window_[from];
    window_[window_pos_] = byte;
    out[i] = byte;
    from = (from + 1) & kWindowMask;
    window_pos_ = (window_pos_ + 1) & kWindowMask;
  }
  cursor.out_pos += count;
  produced_total_ += count;
  match_length_ -= count;
  if (match_length_ > 0) return StepResult::OutputFull;
  stage_ = Stage::LiteralLength;
  return StepResult::Continue;
}

}  // namespace dravik::core::archive

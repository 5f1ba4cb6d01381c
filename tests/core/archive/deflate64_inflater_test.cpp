/*
 * Exercises the Deflate64 inflater and the Huffman table type on fixture streams, zlib output and
 * streams built bit by bit. A driver function feeds input and drains output in chosen piece sizes,
 * carrying the consumed count from call to call, so the same stream can be decoded under many call
 * patterns. The bit writer builds block headers and codes for streams that an ordinary compressor
 * would not emit. Malformed streams are run both whole and byte by byte, and must give the same
 * error text either way. One inflater object holds the state of one stream, so a test that starts
 * a stream afresh makes a new one.
 */
#include "core/archive/deflate64_inflater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/archive/codec_huffman_table.hpp"
#include "tests/fixtures/codec_streams.hpp"
#include "tests/fixtures/deflate_bytes.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tests::codec_streams::kLen285Sha256;
using tests::codec_streams::kLen285Size;
using tests::codec_streams::kLongDistanceSha256;
using tests::codec_streams::kLongDistanceSize;
using tests::codec_streams::sha256_hex;

// As a piece size this means no limit: the driver cuts it down to the input that is left, and to 1
// MiB for the output buffer.
constexpr std::size_t kAll = SIZE_MAX;

// finished stays false when the input ran out before the end of the stream, which the driver does
// not treat as an error.
struct Inflated {
  Bytes out;
  std::size_t consumed = 0;
  bool finished = false;
};

// Feeds `in` in pieces of in_chunk bytes, drains output through a buffer of out_chunk bytes.
// Also holds the inflater to its word that a call stops only for a reason.
std::expected<Inflated, std::string> inflate_in_pieces(Deflate64Inflater& inflater, std::span<const std::uint8_t> in,
                                                       std::size_t in_chunk, std::size_t out_chunk) {
  Inflated result;
  // The cap matters for kAll, which would otherwise ask for a buffer of SIZE_MAX bytes. Larger
  // outputs still work, since the loop drains the buffer after each call.
  Bytes buffer(std::min<std::size_t>(out_chunk, 1 << 20));
  while (!result.finished) {
    // The next piece starts where the inflater stopped, not where the last piece ended, so bytes
    // it left unread are offered again.
    const auto piece = in.subspan(result.consumed, std::min(in_chunk, in.size() - result.consumed));
    auto progress = inflater.inflate(piece, buffer);
    if (!progress) return std::unexpected(progress.error());
    result.out.insert(result.out.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(progress->produced));
    result.consumed += progress->consumed;
    // Both counts short of their limits, with the stream still open, means the call stopped for no
    // reason. An empty piece cannot trip this, because consumed is then not less than its size.
    result.finished = progress->finished;
    // A call ends only when the input is used up, the output is full or the stream is over.
    if (!result.finished && progress->consumed < piece.size() && progress->produced < buffer.size()) {
      return std::unexpected(std::string("inflate returned with input and room left"));
    }
    // The check comes after the finished flag is stored, so a last call that moves nothing but
    // reports the end is still recorded as finished.
    if (progress->consumed == 0 && progress->produced == 0) break;  // input used up
  }
  return result;
}

std::expected<Inflated, std::string> inflate_all(std::span<const std::uint8_t> in) {
  Deflate64Inflater inflater;
  return inflate_in_pieces(inflater, in, kAll, kAll);
}

// Deflate bit packing: header fields and extra bits least significant bit first,
// Huffman codes most significant bit first.
class BitWriter {
 public:
  // For example bits(0b110, 3) emits 0, 1, 1, while code(0b110, 3) emits 1, 1, 0.
  BitWriter& bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) push((value >> i) & 1u);
    return *this;
  }
  BitWriter& code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) push((value >> i) & 1u);
    return *this;
  }
  // Pads with zero bits up to the next byte boundary and adds nothing when already on one. Stored
  // blocks need this between their 3 header bits and the length field.
  BitWriter& align() {
    while (bit_ != 0) push(0);
    return *this;
  }
  BitWriter& byte(std::uint8_t value) { return align().bits(value, 8); }
  // A symbol of the fixed literal/length code.
  BitWriter& fixed(int symbol) {
    // The four ranges follow the fixed code of the Deflate format. For example 'a' (97) becomes
    // 0x30 + 97 = 0x91 in 8 bits, and end of block (256) becomes seven zero bits. Symbols 286 and
    // 287 also get codes here (0xc6 and 0xc7), which lets a test send them although they stand for
    // no length.
    if (symbol < 144) return code(0x30 + symbol, 8);
    if (symbol < 256) return code(0x190 + symbol - 144, 9);
    if (symbol < 280) return code(symbol - 256, 7);
    return code(0xc0 + symbol - 280, 8);
  }
  BitWriter& fixed_text(std::string_view text) {
    // The cast keeps characters above 127 from turning into negative symbols where char is signed.
    for (char c : text) fixed(static_cast<std::uint8_t>(c));
    return *this;
  }
  // Returns a copy, so the writer can go on being used. Unwritten bits of the last byte are zero.
  Bytes bytes() const { return bytes_; }

 private:
  void push(std::uint32_t bit) {
    // bit_ is the position of the next bit in the last byte; 0 means that byte is full or none
    // exists yet, so a new zero byte must be added before the OR below.
    if (bit_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(bit << bit_);
    bit_ = (bit_ + 1) % 8;
  }
  Bytes bytes_;
  int bit_ = 0;
};

constexpr int kStored = 0;
constexpr int kFixed = 1;
constexpr int kDynamic = 2;
constexpr int kEndOfBlock = 256;

// Begins a new writer with the 3-bit block header. Blocks that follow in the same stream have to
// write these bits on the existing writer instead, because they need not start on a byte boundary.
BitWriter block(bool final, int type) {
  BitWriter writer;
  writer.bits(final ? 1 : 0, 1).bits(type, 2);
  return writer;
}

// A dynamic header whose code length code gives symbols `lengths` (in the
// transmitted order 16, 17, 18, 0, 8, 7, ...).
BitWriter dynamic_header(int literal_codes, int distance_codes, std::vector<int> code_length_lengths) {
  BitWriter writer = block(true, kDynamic);
  // The header stores the counts less their minimums of 257, 1 and 4, so code_length_lengths needs
  // at least four entries or the subtraction wraps. 287 literal codes give 30, which still fits in
  // 5 bits and so reaches the inflater as an excessive count.
  writer.bits(literal_codes - 257, 5).bits(distance_codes - 1, 5).bits(code_length_lengths.size() - 4, 4);
  for (int length : code_length_lengths) writer.bits(length, 3);
  return writer;
}

// Code length code giving lengths 0 (code 0), 1 (code 10) and 2 (code 11),
// so literal/length lengths can be written one by one.
std::vector<int> code_length_code_0_1_2() {
  // The 19th entry, symbol 15, is left off; the header's count tells the decoder how many were
  // sent. One code of 1 bit and two of 2 bits fill the code space exactly: 1/2 + 1/4 + 1/4 = 1.
  std::vector<int> lengths(18, 0);  // transmitted order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  lengths[3] = 1;                   // symbol 0
  lengths[17] = 2;                  // symbol 1
  lengths[15] = 2;                  // symbol 2
  return lengths;
}

TEST(Deflate64Inflater, DecodesFixturesWhateverThePieceSizes) {
  struct Case {
    const char* fixture;
    std::size_t size;
    const char* sha256;
  };
  const Case cases[] = {{"long_distance.deflate64", kLongDistanceSize, kLongDistanceSha256},
                        {"len285_fixed.deflate64", kLen285Size, kLen285Sha256}};
  // Pairs of input and output piece size. One-byte pieces force a pause at each byte on one side
  // or both, and 70000 is an output buffer larger than the 64 KiB window of Deflate64.
  const std::pair<std::size_t, std::size_t> pieces[] = {{kAll, kAll}, {1, 1}, {7, 333}, {4096, 1}, {1, 70000}};
  for (const Case& c : cases) {
    const Bytes stream = tests::codec_streams::stream(c.fixture);
    for (auto [in_chunk, out_chunk] : pieces) {
      SCOPED_TRACE(std::string(c.fixture) + " in " + std::to_string(in_chunk) + " out " + std::to_string(out_chunk));
      Deflate64Inflater inflater;
      auto inflated = inflate_in_pieces(inflater, stream, in_chunk, out_chunk);
      ASSERT_TRUE(inflated) << inflated.error();
      EXPECT_TRUE(inflated->finished);
      EXPECT_EQ(inflated->consumed, stream.size());
      // Zero here together with a full consumed count shows that the stream ended in its last
      // byte, with nothing read beyond it.
      EXPECT_EQ(inflater.bytes_past_end(), 0u);
      EXPECT_EQ(inflated->out.size(), c.size);
      EXPECT_EQ(sha256_hex(inflated->out), c.sha256);
    }
  }
}

TEST(Deflate64Inflater, ResumesAtEveryInputSplit) {
  const Bytes stream = tests::codec_streams::stream("len285_fixed.deflate64");
  // Both ends of the range count: split 0 begins with an empty input, and a split at the full size
  // finishes the stream in the first run. In that last case the second run hands an empty piece to
  // a finished inflater, which has to report finished again for the check below to hold.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Deflate64Inflater inflater;
    auto first = inflate_in_pieces(inflater, std::span(stream).first(split), kAll, 4099);
    ASSERT_TRUE(first) << first.error();
    // Continues on the same inflater, which must have kept any half-read code, extra bits or
    // unfinished match from the first part.
    auto second = inflate_in_pieces(inflater, std::span(stream).subspan(first->consumed), kAll, 4099);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->finished);
    Bytes out = first->out;
    out.insert(out.end(), second->out.begin(), second->out.end());
    EXPECT_EQ(sha256_hex(out), kLen285Sha256);
  }
}

TEST(Deflate64Inflater, StoredAndFixedBlocksFollowEachOther) {
  BitWriter writer = block(false, kStored);
  // A stored block gives its length and then the one's complement of it: 6 is followed by 0xfff9.
  writer.align().bits(6, 16).bits(~6u & 0xffff, 16);
  for (char c : std::string_view("hello ")) writer.byte(static_cast<std::uint8_t>(c));
  // The last stored byte ended on a byte boundary, so these header bits open a new byte. Length 0
  // with complement 0xffff is valid and must lead on to the next block without output.
  writer.bits(0, 1).bits(kStored, 2).align().bits(0, 16).bits(0xffff, 16);  // empty stored block
  writer.bits(1, 1).bits(kFixed, 2).fixed_text("world").fixed(kEndOfBlock);
  const Bytes stream = writer.bytes();
  for (std::size_t in_chunk : {kAll, std::size_t{1}}) {
    Deflate64Inflater inflater;
    // An output buffer of 2 bytes makes the inflater pause inside both the stored and the fixed
    // block, since eleven bytes need at least six calls.
    auto inflated = inflate_in_pieces(inflater, stream, in_chunk, 2);
    ASSERT_TRUE(inflated) << inflated.error();
    EXPECT_TRUE(inflated->finished);
    EXPECT_EQ(std::string(inflated->out.begin(), inflated->out.end()), "hello world");
  }
}

// Pseudo-random words: plenty of short matches but far too random for one of
// 258 bytes, the only length whose code (285) means something else in Deflate64.
Bytes words_text(std::size_t size) {
  static constexpr const char* kWords[] = {"chunk",  "region", "player",  "spawn", "backup", "world",
                                           "nether", "config", "restart", "tick",  "seed",   "log",
                                           "mod",    "port",   "ban",     "end"};
  // Seed of a xorshift generator. It must not be zero, as the shifts and XORs would then give zero
  // for ever; a constant seed makes the text the same on each run.
  std::uint32_t state = 0x12345678;
  Bytes text;
  while (text.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    for (const char* c = kWords[state % 16]; *c != 0; ++c) text.push_back(static_cast<std::uint8_t>(*c));
    text.push_back(state % 7 == 0 ? '\n' : ' ');
  }
  // The loop can overshoot by part of a word, so the text is cut to the exact size.
  text.resize(size);
  return text;
}

TEST(Deflate64Inflater, DecodesPlainDeflateThatAvoidsLength258) {
  const Bytes text = words_text(150000);
  // Level 0 makes zlib write stored blocks, Z_FIXED the fixed codes, and level 9 lets it choose,
  // so the different block types are covered. At 150000 bytes the level 0 stream needs several
  // blocks, as a stored block holds at most 65535.
  const std::pair<int, int> settings[] = {{0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {9, Z_DEFAULT_STRATEGY}};
  for (auto [level, strategy] : settings) {
    SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy));
    // In zlib's convention negative window bits ask for raw deflate with no header or trailer,
    // which is the form the inflater reads.
    const Bytes stream = tests::deflate_bytes(text, -15, level, strategy);
    Deflate64Inflater inflater;
    auto inflated = inflate_in_pieces(inflater, stream, 1000, 777);
    ASSERT_TRUE(inflated) << inflated.error();
    EXPECT_TRUE(inflated->finished);
    EXPECT_EQ(inflated->consumed, stream.size());
    EXPECT_TRUE(inflated->out == text);
  }
}

TEST(Deflate64Inflater, RejectsMalformedStreams) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* error;
  };
  // Code length code of symbols 0 (code 0) and 18 (code 1): zeros, or runs of 11..138 zeros.
  const auto zeros_and_runs = [] { return dynamic_header(257, 1, {0, 0, 1, 1}); };
  // Literal/length lengths: 'a', 'b' and 256 all of `length`, all else 0; one distance code of length 1.
  const auto three_codes_of = [](int length) {
    // The lengths are written with the code length code 0, 10, 11, standing for 0, 1 and 2. Three
    // codes of length 1 claim 3/2 of the code space and so over-subscribe it; three of length 2
    // fill 3/4 and leave it incomplete.
    BitWriter writer = dynamic_header(257, 1, code_length_code_0_1_2());
    for (int symbol = 0; symbol < 257; ++symbol) {
      const bool used = symbol == 'a' || symbol == 'b' || symbol == kEndOfBlock;
      if (used) writer.code(length == 1 ? 0b10 : 0b11, 2);
      if (!used) writer.code(0, 1);
    }
    // The 258th length belongs to the single distance code, so the fault stays confined to the
    // literal/length set.
    return writer.code(0b10, 2);
  };

  // The run cases turn on 257 + 1 = 258 code lengths. A run is 11 plus its 7 extra bits, so 127
  // gives 138: two of those make 276, past the end, while 138 + (11 + 109) lands exactly on 258
  // and leaves symbol 256 with no code. Distance code 30 is a real code in Deflate64, with 14
  // extra bits, so it fails for its reach and not for its number.
  const Case cases[] = {
      {"reserved block type", block(true, 3).bytes(), "invalid block type"},
      {"stored length vs complement", block(true, kStored).align().bits(5, 16).bits(0, 16).bytes(),
       "stored block length does not match its complement"},
      {"too many literal codes", dynamic_header(287, 1, {0, 0, 1, 1}).bytes(), "too many literal/length codes"},
      {"over-subscribed code length code", dynamic_header(257, 1, {1, 1, 1, 1}).bytes(),
       "invalid code length code: over-subscribed Huffman code"},
      {"incomplete code length code", dynamic_header(257, 1, {1, 0, 0, 0}).bytes(),
       "invalid code length code: incomplete Huffman code"},
      {"repeat with nothing before", dynamic_header(257, 1, {1, 0, 0, 1}).code(1, 1).bits(0, 2).bytes(),
       "length repeat with no previous length"},
      {"repeat past the end", zeros_and_runs().code(1, 1).bits(127, 7).code(1, 1).bits(127, 7).bytes(),
       "code lengths repeat past the end"},
      {"no end-of-block code", zeros_and_runs().code(1, 1).bits(127, 7).code(1, 1).bits(109, 7).bytes(),
       "missing end-of-block code"},
      {"over-subscribed literal/length code", three_codes_of(1).bytes(),
       "invalid literal/length code lengths: over-subscribed Huffman code"},
      {"incomplete literal/length code", three_codes_of(2).bytes(),
       "invalid literal/length code lengths: incomplete Huffman code"},
      {"distance before any output", block(true, kFixed).fixed(257).code(0, 5).bytes(), "distance too far back"},
      {"distance 2 after 1 byte", block(true, kFixed).fixed('a').fixed(257).code(1, 5).bytes(),
       "distance too far back"},
      {"distance code 30 after 1 byte", block(true, kFixed).fixed('a').fixed(257).code(30, 5).bits(0, 14).bytes(),
       "distance too far back"},
      {"literal/length code 286", block(true, kFixed).fixed(286).bits(0, 16).bytes(), "invalid literal/length code"},
      {"literal/length code 287", block(true, kFixed).fixed(287).bits(0, 16).bytes(), "invalid literal/length code"},
  };
  for (const Case& c : cases) {
    // Bytes after the fault let the whole-input run take the inflater's fast path
    // too; byte-by-byte input always takes the careful one.
    Bytes padded = c.stream;
    padded.resize(padded.size() + 32, 0);
    for (std::size_t in_chunk : {kAll, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(in_chunk));
      Deflate64Inflater inflater;
      // The 1 MiB output buffer is far larger than what these streams produce, so a full buffer
      // cannot stop the run before the fault.
      auto inflated = inflate_in_pieces(inflater, padded, in_chunk, kAll);
      ASSERT_FALSE(inflated);
      EXPECT_EQ(inflated.error(), c.error);
      // The error sticks: the inflater cannot be talked into going on.
      Bytes more(8, 0);
      Bytes room(8);
      auto again = inflater.inflate(more, room);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
    }
  }
}

TEST(Deflate64Inflater, EmptyDistanceCodeFailsOnlyWhenUsed) {
  // Literal/length lengths: 'a' 1, 256 1; the one distance length is 0.
  BitWriter literals_only = dynamic_header(257, 1, code_length_code_0_1_2());
  // 258 lengths cover 257 literal/length symbols and one distance code. Symbol 257 in this loop is
  // therefore the distance length, written as 0.
  for (int symbol = 0; symbol < 258; ++symbol) {
    const bool used = symbol == 'a' || symbol == kEndOfBlock;
    literals_only.code(used ? 0b10 : 0, used ? 2 : 1);
  }
  // With both lengths equal to 1, codes go out in symbol order: 'a' is 0 and end of block is 1.
  literals_only.code(0, 1).code(0, 1).code(1, 1);  // "aa", end of block
  auto inflated = inflate_all(literals_only.bytes());
  ASSERT_TRUE(inflated) << inflated.error();
  EXPECT_EQ(std::string(inflated->out.begin(), inflated->out.end()), "aa");

  // Literal/length lengths: 'a' 1, 256 2, 257 2; again no distance code.
  BitWriter with_match = dynamic_header(258, 1, code_length_code_0_1_2());
  // One more literal/length code than above, so the loop runs to 259 and the distance length is
  // its last step.
  for (int symbol = 0; symbol < 259; ++symbol) {
    if (symbol == 'a') {
      with_match.code(0b10, 2);
    } else if (symbol == kEndOfBlock || symbol == 257) {
      with_match.code(0b11, 2);
    } else {
      with_match.code(0, 1);
    }
  }
  // Lengths 1, 2, 2 give 'a' the code 0, 256 the code 10 and 257 the code 11.
  with_match.code(0, 1).code(0b11, 2);  // 'a', length 3, then a distance that has no code
  Bytes stream = with_match.bytes();
  // The padding supplies bits for the distance lookup. Without them the inflater could be left
  // waiting for input, which is not an error.
  stream.resize(stream.size() + 32, 0);
  for (std::size_t in_chunk : {kAll, std::size_t{1}}) {
    Deflate64Inflater inflater;
    auto failed = inflate_in_pieces(inflater, stream, in_chunk, kAll);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "invalid distance code");
  }
}

TEST(Deflate64Inflater, StopsAtTheEndAndReportsBytesBeyondIt) {
  Bytes stream = tests::codec_streams::stream("len285_fixed.deflate64");
  const std::size_t stream_size = stream.size();
  stream.insert(stream.end(), {1, 2, 3});
  Deflate64Inflater inflater;
  auto inflated = inflate_in_pieces(inflater, stream, kAll, kAll);
  ASSERT_TRUE(inflated) << inflated.error();
  EXPECT_TRUE(inflated->finished);
  // The inflater may take in bytes beyond the end of the stream and count them as consumed;
  // subtracting bytes_past_end() gives the true end.
  EXPECT_EQ(inflated->consumed - inflater.bytes_past_end(), stream_size);
  EXPECT_EQ(inflater.bytes_past_end(), 3u);
}

TEST(Deflate64Inflater, PartialInputWaitsWithoutError) {
  const Bytes stream = tests::codec_streams::stream("long_distance.deflate64");
  Deflate64Inflater inflater;
  // Lacking the last byte, the inflater uses what it has and reports no error. Telling a truncated
  // stream from one still arriving is up to the caller, who must look at finished.
  auto inflated = inflate_in_pieces(inflater, std::span(stream).first(stream.size() - 1), 1000, 4096);
  ASSERT_TRUE(inflated) << inflated.error();
  EXPECT_FALSE(inflated->finished);
  EXPECT_EQ(inflated->consumed, stream.size() - 1);
}

// Guards the meaning of a call that moves nothing: drivers such as inflate_in_pieces take it as
// input used up, so a run of blocks without output must still show progress in consumed.
TEST(Deflate64Inflater, EmptyBlocksAlwaysConsumeInput) {
  BitWriter writer;
  // Each block is 3 header bits padded to a byte plus 4 length bytes, 5 in total. Pieces of 3
  // bytes therefore split the blocks at changing places.
  for (int i = 0; i < 1000; ++i) writer.bits(0, 1).bits(kStored, 2).align().bits(0, 16).bits(0xffff, 16);
  const Bytes stream = writer.bytes();
  Deflate64Inflater inflater;
  Bytes out(16);
  std::size_t offset = 0;
  while (offset < stream.size()) {
    auto progress =
        inflater.inflate(std::span(stream).subspan(offset, std::min<std::size_t>(3, stream.size() - offset)), out);
    ASSERT_TRUE(progress) << progress.error();
    // Must be an ASSERT: with nothing consumed the offset would stand still and the loop would not
    // end.
    ASSERT_GT(progress->consumed, 0u);
    EXPECT_EQ(progress->produced, 0u);
    offset += progress->consumed;
  }
  // No block had its final bit set, so the stream is still open after all 5000 bytes.
  EXPECT_FALSE(inflater.finished());
}

TEST(HuffmanTable, ChecksCodeSetsAsDeflateRequires) {
  using Completeness = HuffmanTable::Completeness;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> lengths;
    Completeness completeness;
    const char* error;  // nullptr: accepted
  };
  // A set is complete when the sum of 1/2^length is 1: {1, 2, 3, 3} gives 1, {1, 1, 2} gives 1.25
  // and {1, 2} gives 0.75. The single-code exception covers one code of length 1, not of length 2.
  // An empty set is accepted even under Required, so using such a table has to fail at decode time
  // instead.
  const Case cases[] = {
      {"complete", {1, 2, 3, 3}, Completeness::Required, nullptr},
      {"over-subscribed", {1, 1, 2}, Completeness::SingleCodeAllowed, "over-subscribed Huffman code"},
      {"incomplete", {1, 2}, Completeness::SingleCodeAllowed, "incomplete Huffman code"},
      {"single code where allowed", {0, 1, 0}, Completeness::SingleCodeAllowed, nullptr},
      {"single code where not", {0, 1, 0}, Completeness::Required, "incomplete Huffman code"},
      {"single code of two bits", {0, 2}, Completeness::SingleCodeAllowed, "incomplete Huffman code"},
      {"no codes", {0, 0, 0}, Completeness::Required, nullptr},
      {"length above 15", {16, 1}, Completeness::Required, "Huffman code length out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HuffmanTable table;
    auto built = table.build(c.lengths, c.completeness);
    if (c.error == nullptr) {
      EXPECT_TRUE(built) << built.error();
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), c.error);
    }
  }
}

TEST(HuffmanTable, DecodesShortAndLongCodesAndAsksForMissingBits) {
  // Lengths 1, 2, ..., 14, 15, 15: codes 0, 10, 110, ..., 111111111111110, 111111111111111.
  std::vector<std::uint8_t> lengths;
  for (int length = 1; length <= 15; ++length) lengths.push_back(static_cast<std::uint8_t>(length));
  // Symbols 0 to 14 have lengths 1 to 15; this second 15-bit code fills the last gap, which
  // Required demands.
  lengths.push_back(15);
  HuffmanTable table;
  ASSERT_TRUE(table.build(lengths, HuffmanTable::Completeness::Required));
  // Bits arrive least significant first, so code "110" is the value 0b011.
  auto third = table.decode(0b011, 3);
  EXPECT_EQ(third.kind, HuffmanTable::Decoded::Kind::Symbol);
  EXPECT_EQ(third.symbol, 2);
  EXPECT_EQ(third.length, 3);
  // Two ones are only a prefix of longer codes, so the table must ask for more instead of guessing
  // a symbol.
  EXPECT_EQ(table.decode(0b011, 2).kind, HuffmanTable::Decoded::Kind::NeedMoreBits);
  auto last = table.decode(0x7fff, 15);
  EXPECT_EQ(last.kind, HuffmanTable::Decoded::Kind::Symbol);
  EXPECT_EQ(last.symbol, 15);
  // 0x3fff has bit 14 clear, so the last bit to arrive is 0 and the code is fourteen ones and a
  // zero.
  auto second_last = table.decode(0x3fff, 15);
  EXPECT_EQ(second_last.symbol, 14);
  // Fourteen ones fit both 15-bit codes; the given bit count, not the set high bit in the value,
  // decides.
  EXPECT_EQ(table.decode(0x7fff, 14).kind, HuffmanTable::Decoded::Kind::NeedMoreBits);

  HuffmanTable single;
  ASSERT_TRUE(single.build(std::vector<std::uint8_t>{0, 0, 1}, HuffmanTable::Completeness::SingleCodeAllowed));
  EXPECT_EQ(single.decode(0, 1).symbol, 2);
  // The lone code is 0, so a leading 1 matches nothing. Invalid is the answer here because further
  // bits could not turn it into a code.
  EXPECT_EQ(single.decode(1, 15).kind, HuffmanTable::Decoded::Kind::Invalid);
}

}  // namespace
}  // namespace dravik::core::archive

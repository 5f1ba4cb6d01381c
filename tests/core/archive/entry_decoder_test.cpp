/*
 * Tests the decoders that turn one archive entry's compressed bytes into its content, for the
 * supported methods. An in-memory source hands out bytes in limited chunks and can fail on demand;
 * a helper builds a decoder on it, reads to the end and returns the content with the compressed
 * count, or the first error. One table of fixtures drives the checks for exact output, truncation,
 * trailing data and source failure. The shared stream driver is also run alone, with scripted
 * engines that stall or end early.
 */
#include "core/archive/entry_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/codec_stream_decoder.hpp"
#include "tests/fixtures/codec_streams.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::archive {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using tests::codec_streams::kLen285Sha256;
using tests::codec_streams::kLen285Size;
using tests::codec_streams::kLongDistanceSha256;
using tests::codec_streams::kLongDistanceSize;
using tests::codec_streams::sha256_hex;

// Streams made by tests/fixtures/zip/codecs/make_codec_fixtures.py (7-Zip and zstd);
// the expected contents are known only by length and SHA-256.
constexpr std::size_t kWordsSize = 49152;
constexpr const char* kWordsSha256 = "521e8df80989b461299f31c12c08c5f98b0f594c88d2391d76a2a613af70adfc";

constexpr std::uint16_t kLzmaEndMarker = 1u << 1;
constexpr std::size_t kLargeBuffer = 64 * 1024;
constexpr std::size_t kMaxReads = 10'000'000;  // far above any fixture's byte count; stops a hung decoder

// Hands out at most max_chunk bytes per read; optionally fails once `fail_at` bytes are out.
class MemorySource final : public CompressedSource {
 public:
  MemorySource(Bytes data, std::size_t max_chunk) : data_(std::move(data)), max_chunk_(max_chunk) {}

  // Set after construction and before reading. It is tested at the start of a read, so a read that
  // begins below the mark still delivers its whole chunk, even past it.
  std::optional<std::size_t> fail_at;

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (fail_at && position_ >= *fail_at) return std::unexpected("the disk could not be read");
    // At the end of the data the count is 0, which is how the decoders learn that no more input
    // will come.
    const std::size_t count = std::min({out.size(), max_chunk_, data_.size() - position_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), count, out.begin());
    position_ += count;
    return count;
  }

 private:
  Bytes data_;
  std::size_t max_chunk_;
  std::size_t position_ = 0;
};

// What an archive header would tell about the entry. The declared size matters for LZMA data
// without an end marker, where it is what shows where the content stops.
struct Entry {
  Method method;
  std::uint16_t flags = 0;
  std::uint64_t uncompressed_size = 0;
};

struct Decoded {
  Bytes bytes;
  std::uint64_t consumed = 0;
};

// Reads until a call returns 0 bytes. Any error discards what was decoded so far, so a test sees
// either the full content or the error text.
std::expected<Decoded, std::string> decode(const Entry& entry, MemorySource& source, std::size_t out_size) {
  auto decoder =
      make_entry_decoder(static_cast<std::uint16_t>(entry.method), entry.flags, entry.uncompressed_size, source);
  if (!decoder) return std::unexpected(decoder.error());
  Decoded result;
  Bytes buffer(out_size);
  for (std::size_t reads = 0;; ++reads) {
    if (reads > kMaxReads) return std::unexpected(std::string("decoder never finished"));
    auto got = (*decoder)->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // Checked before the copy, which would otherwise run past the end of the buffer.
    if (*got > out_size) return std::unexpected(std::string("decoder overfilled the buffer"));
    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  // Reading once more after the end must give 0 again, so a caller who reads too often gets
  // neither an error nor repeated data.
  auto again = (*decoder)->read(buffer);
  if (!again || *again != 0) return std::unexpected(std::string("decoder did not stay at its end"));
  // Taken after the final read, so it includes trailers and markers that yield no content.
  result.consumed = (*decoder)->compressed_consumed();
  return result;
}

// Convenience form that owns the source for the length of the call; tests that need fail_at build
// the source themselves and use the form above.
std::expected<Decoded, std::string> decode(const Entry& entry, Bytes data, std::size_t chunk = kLargeBuffer,
                                           std::size_t out_size = kLargeBuffer) {
  MemorySource source(std::move(data), chunk);
  return decode(entry, source, out_size);
}

// The size appears twice on purpose of use: the one in entry is handed to the decoder as the
// declared size, while size is what the output is checked against.
struct Golden {
  const char* fixture;
  Entry entry;
  std::size_t size;
  const char* sha256;
};

// The words fixtures share one length and hash, so the different methods must all arrive at
// identical content. The two-frame fixture shows that consecutive Zstandard frames form one entry,
// since stopping after the first would leave input over.
const Golden kGoldens[] = {
    {"words.deflate", {Method::Deflate, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"words.deflate64", {Method::Deflate64, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"long_distance.deflate64", {Method::Deflate64, 0, kLongDistanceSize}, kLongDistanceSize, kLongDistanceSha256},
    {"len285_fixed.deflate64", {Method::Deflate64, 0, kLen285Size}, kLen285Size, kLen285Sha256},
    {"words.bz2", {Method::Bzip2, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"words_eos.lzma", {Method::Lzma, kLzmaEndMarker, kWordsSize}, kWordsSize, kWordsSha256},
    {"words_sized.lzma", {Method::Lzma, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"words.xz", {Method::Xz, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"words.zst", {Method::Zstd, 0, kWordsSize}, kWordsSize, kWordsSha256},
    {"words_two_frames.zst", {Method::Zstd, 0, kWordsSize}, kWordsSize, kWordsSha256},
};

struct ReadPattern {
  std::size_t source_chunk;
  std::size_t out_size;
};

class GoldenDecode : public ::testing::TestWithParam<std::tuple<Golden, ReadPattern>> {};

TEST_P(GoldenDecode, ProducesTheExactContentAndConsumesTheWholeStream) {
  const auto& [golden, pattern] = GetParam();
  const Bytes stream = tests::codec_streams::stream(golden.fixture);
  auto decoded = decode(golden.entry, stream, pattern.source_chunk, pattern.out_size);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->bytes.size(), golden.size);
  EXPECT_EQ(sha256_hex(decoded->bytes), golden.sha256);
  // The count must match the stream exactly whatever the chunk size, so input the decoder has
  // fetched but not used may not distort it.
  EXPECT_EQ(decoded->consumed, stream.size());
}

// Ten fixtures times four patterns make 40 tests. The patterns starve the input side, the output
// side, both or neither, which makes the decoders stop and resume at different points.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, GoldenDecode,
    ::testing::Combine(::testing::ValuesIn(kGoldens),
                       ::testing::Values(ReadPattern{kLargeBuffer, kLargeBuffer}, ReadPattern{kLargeBuffer, 1},
                                         ReadPattern{1, kLargeBuffer}, ReadPattern{1, 1})),
    [](const auto& info) {
      std::string name = std::get<0>(info.param).fixture;
      // GoogleTest allows only letters, digits and underscores in these names, so words.bz2 with
      // one-byte reads becomes words_bz2_in1_out1. The cast is needed because isalnum is undefined
      // for negative char values.
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      const ReadPattern pattern = std::get<1>(info.param);
      return name + "_in" + std::to_string(pattern.source_chunk) + "_out" + std::to_string(pattern.out_size);
    });

TEST(EntryDecoder, StoredPassesBytesThroughAndCountsThem) {
  const std::string text = "stored entries are copied as they are";
  // The declared size is left at 0 and yet the whole text must come through: a stored entry ends
  // where its source ends.
  auto decoded = decode({Method::Stored}, Bytes(text.begin(), text.end()), 1, 5);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), text);
  EXPECT_EQ(decoded->consumed, text.size());
}

TEST(EntryDecoder, RefusesMethodsItDoesNotKnow) {
  MemorySource source({}, kLargeBuffer);
  for (std::uint16_t method : {1, 6, 10, 98, 99}) {
    // An unknown method is refused when the decoder is made, before anything is read from the
    // source.
    auto decoder = make_entry_decoder(method, 0, 0, source);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(), "unsupported compression method " + std::to_string(method));
  }
}

// Gives the names as the error messages spell them, LZMA in capitals and the rest in lower case,
// so a change of wording in the decoders has to be matched here. Stored leaves the switch and gets
// the return at the end.
const char* format_name(Method method) {
  switch (method) {
    case Method::Deflate:
      return "deflate";
    case Method::Deflate64:
      return "deflate64";
    case Method::Bzip2:
      return "bzip2";
    case Method::Lzma:
      return "LZMA";
    case Method::Xz:
      return "xz";
    case Method::Zstd:
      return "zstd";
    case Method::Stored:
      break;
  }
  return "stored";
}

TEST(EntryDecoder, TruncatedStreamsFailInsteadOfEndingEarly) {
  for (const Golden& golden : kGoldens) {
    const Bytes stream = tests::codec_streams::stream(golden.fixture);
    // Zero bytes must count as truncated too, not as an empty entry. Five bytes end inside the
    // 9-byte LZMA header. One byte short is the hardest cut, since much or all of the content may
    // be out before the loss shows.
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, stream.size() / 2, stream.size() - 1}) {
      for (std::size_t chunk : {kLargeBuffer, std::size_t{1}}) {
        SCOPED_TRACE(std::string(golden.fixture) + " cut to " + std::to_string(keep) + " bytes, chunk " +
                     std::to_string(chunk));
        auto decoded =
            decode(golden.entry, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep)), chunk);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), std::string("truncated ") + format_name(golden.entry.method) + " stream");
      }
    }
  }
}

TEST(EntryDecoder, DataAfterTheStreamIsRefused) {
  for (const Golden& golden : kGoldens) {
    for (const Bytes& tail : {Bytes{0}, Bytes{'j', 'u', 'n', 'k'}}) {
      // With one-byte chunks the tail arrives in a later read than the end of the stream, so the
      // decoder has to ask the source again after finishing in order to notice it.
      for (std::size_t chunk : {kLargeBuffer, std::size_t{1}}) {
        SCOPED_TRACE(std::string(golden.fixture) + " + " + std::to_string(tail.size()) + " bytes, chunk " +
                     std::to_string(chunk));
        Bytes stream = tests::codec_streams::stream(golden.fixture);
        stream.insert(stream.end(), tail.begin(), tail.end());
        auto decoded = decode(golden.entry, stream, chunk);
        ASSERT_FALSE(decoded);
        // Zstandard reads on into what would be another frame and finds it malformed.
        const std::string expected =
            golden.entry.method == Method::Zstd
                ? "invalid zstd stream"
                : std::string("trailing data after the ") + format_name(golden.entry.method) + " stream";
        EXPECT_THAT(decoded.error(), HasSubstr(expected));
      }
    }
  }
}

// One way to spoil a fixture. apply changes a fresh copy in place, and error need only occur
// somewhere in the message.
struct Damage {
  const char* what;
  const char* fixture;
  Entry entry;
  std::function<void(Bytes&)> apply;
  const char* error;
};

TEST(EntryDecoder, CorruptStreamsFailWithTheFormatNamed) {
  // Bit 0 of the first byte is the final flag and bits 1 and 2 hold the block type, so setting
  // both gives the reserved type 3.
  const auto block_type_3 = [](Bytes& data) { data[0] |= 0x06; };
  // XOR with a non-zero value is certain to change the byte, whatever it held.
  const auto flip_middle = [](Bytes& data) { data[data.size() / 2] ^= 0x5a; };
  const auto no_bzip2_signature = [](Bytes& data) { data[0] = 'X'; };
  const auto no_xz_magic = [](Bytes& data) { data[0] = 0; };
  // LZMA entry header: version (2 bytes), properties size (2), lc/lp/pb byte, dictionary size (4).
  const auto properties_size_6 = [](Bytes& data) { data[2] = 6; };
  // The byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc, which is at most 224, so 255 cannot be
  // valid.
  const auto lc_lp_pb_out_of_range = [](Bytes& data) { data[4] = 0xff; };
  // The dictionary size is little-endian in bytes 5 to 8. Setting the top byte to 0x40 makes it at
  // least 0x40000000, or 1 GiB, which must be refused for its memory need.
  const auto dictionary_1_gib = [](Bytes& data) { data[8] = 0x40; };
  const auto range_coder_start = [](Bytes& data) { data[9] = 0x80; };  // LZMA data always starts with 0
  const Entry deflate{Method::Deflate};
  const Entry deflate64{Method::Deflate64};
  const Entry bzip2{Method::Bzip2};
  const Entry lzma{Method::Lzma, kLzmaEndMarker};
  const Entry xz{Method::Xz};
  const Entry zstd{Method::Zstd};
  const Damage damages[] = {
      {"block type 3", "words.deflate", deflate, block_type_3, "invalid deflate stream"},
      {"block type 3", "words.deflate64", deflate64, block_type_3, "invalid deflate64 stream: invalid block type"},
      {"signature", "words.bz2", bzip2, no_bzip2_signature, "invalid bzip2 stream: missing bzip2 signature"},
      {"block checksum", "words.bz2", bzip2, flip_middle, "invalid bzip2 stream"},
      {"properties size", "words_eos.lzma", lzma, properties_size_6, "properties size 6 instead of 5"},
      {"lc/lp/pb byte", "words_eos.lzma", lzma, lc_lp_pb_out_of_range, "invalid LZMA entry: bad LZMA properties"},
      {"dictionary", "words_eos.lzma", lzma, dictionary_1_gib, "needs more than 256 MiB of memory to decode"},
      {"range coder start", "words_eos.lzma", lzma, range_coder_start, "invalid LZMA stream"},
      {"block checksum", "words.xz", xz, flip_middle, "invalid xz stream"},
      {"magic", "words.xz", xz, no_xz_magic, "invalid xz stream: not in xz format"},
      {"frame checksum", "words.zst", zstd, flip_middle, "invalid zstd stream"},
  };
  for (const Damage& damage : damages) {
    for (std::size_t chunk : {kLargeBuffer, std::size_t{1}}) {
      SCOPED_TRACE(std::string(damage.fixture) + ": " + damage.what + ", chunk " + std::to_string(chunk));
      Bytes stream = tests::codec_streams::stream(damage.fixture);
      damage.apply(stream);
      Entry entry = damage.entry;
      // The damage table leaves the size at 0. The true size is filled in here so that the planted
      // damage, and not a wrong size, causes the failure.
      entry.uncompressed_size = kWordsSize;
      auto decoded = decode(entry, stream, chunk);
      ASSERT_FALSE(decoded);
      EXPECT_THAT(decoded.error(), HasSubstr(damage.error));
    }
  }
}

TEST(EntryDecoder, LzmaEndIsFoundByMarkerOrByDeclaredSize) {
  struct Case {
    const char* fixture;
    std::uint16_t flags;
    std::uint64_t declared;
    // Empty when the decode must succeed; otherwise the exact message expected.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // A marker right after the declared size is accepted even when the flag does not announce it.
      {"words_eos.lzma", 0, kWordsSize, std::nullopt},
      // Declared size short of the data: what follows is neither the end nor an end marker.
      {"words_sized.lzma", 0, 1000, "invalid LZMA stream: corrupt data"},
      // The flag promises a marker that never comes.
      {"words_sized.lzma", kLzmaEndMarker, kWordsSize, "truncated LZMA stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " flags " + std::to_string(c.flags) + " size " + std::to_string(c.declared));
    auto decoded = decode({Method::Lzma, c.flags, c.declared}, tests::codec_streams::stream(c.fixture));
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(sha256_hex(decoded->bytes), kWordsSha256);
    }
  }
}

TEST(EntryDecoder, SourceErrorsReachTheCallerAndStay) {
  constexpr std::size_t kFailAt = 3000;
  for (const Golden& golden : kGoldens) {
    SCOPED_TRACE(golden.fixture);
    Bytes stream = tests::codec_streams::stream(golden.fixture);
    // A fixture this short has handed out all its data by the time the fault is due, so it could
    // not show a failure in mid-stream.
    if (stream.size() <= kFailAt) continue;
    MemorySource source(std::move(stream), 1000);
    source.fail_at = kFailAt;
    auto decoder = make_entry_decoder(static_cast<std::uint16_t>(golden.entry.method), golden.entry.flags,
                                      golden.entry.uncompressed_size, source);
    ASSERT_TRUE(decoder);
    Bytes buffer(kLargeBuffer);
    std::expected<std::size_t, std::string> got = 0;
    // got starts as 0, so the reads == 0 test is what lets the first read happen. After that the
    // loop ends on an error, on a read of 0 bytes or at the cap.
    for (std::size_t reads = 0; reads < kMaxReads && got && (reads == 0 || *got > 0); ++reads) {
      got = (*decoder)->read(buffer);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the disk could not be read");
    // The second read must repeat the error. An end-of-data result here would let a caller mistake
    // the partial output for a complete entry.
    auto later = (*decoder)->read(buffer);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "the disk could not be read");
    // Three reads of 1000 bytes succeed before the fourth fails, and the bytes delivered before
    // the fault stay counted.
    EXPECT_EQ((*decoder)->compressed_consumed(), kFailAt);
  }
}

TEST(EntryDecoder, StoredSourceErrorsReachTheCaller) {
  MemorySource source(Bytes(100, 'x'), 10);
  // Five reads of 10 bytes succeed and the sixth fails, so the error must surface even though half
  // of the data was already passed on.
  source.fail_at = 50;
  auto decoded = decode({Method::Stored}, source, kLargeBuffer);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "the disk could not be read");
}

// An engine that follows a script, to show what the driver does with libraries that misbehave.
class ScriptedEngine final : public CodecEngine {
 public:
  explicit ScriptedEngine(CodecEngine::Step step) : step_(step) {}
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t>, bool) override {
    Step step = step_;
    // Clamping keeps the script honest when input runs out: a step that claims 1 byte reports 0 on
    // an empty span, as a real engine would.
    step.consumed = std::min(step.consumed, in.size());
    return step;
  }

 private:
  Step step_;
};

TEST(StreamDecoder, NeverSpinsOnAnEngineThatStopsMoving) {
  struct Case {
    const char* what;
    CodecEngine::Step step;
    Bytes input;
    const char* error;
  };
  // The steps list bytes consumed, bytes produced and whether the stream ended. No progress is
  // reported as corrupt data while input remains, but as truncation once the source is empty. The
  // swallowing engine uses up its 100 bytes one by one and then meets the end of input. The last
  // engine ends after 1 of 2 bytes, which leaves one over.
  const Case cases[] = {
      {"stuck with input left", {0, 0, false}, Bytes(10, 1), "invalid test stream: the decoder stopped advancing"},
      {"stuck at the end of input", {0, 0, false}, {}, "truncated test stream"},
      {"swallows input, never ends", {1, 0, false}, Bytes(100, 1), "truncated test stream"},
      {"ends with input left", {1, 0, true}, Bytes(2, 1), "trailing data after the test stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.input, kLargeBuffer);
    // The name given here is what appears in the messages, as in "truncated test stream".
    StreamDecoder decoder(std::make_unique<ScriptedEngine>(c.step), "test", source);
    Bytes buffer(16);
    std::expected<std::size_t, std::string> got = 0;
    // These engines produce nothing, so a read that returned 0 would look like a normal end; the
    // loop then stops with got holding a value and the assertion below fails.
    for (std::size_t reads = 0; reads < 1000 && got && (reads == 0 || *got > 0); ++reads) got = decoder.read(buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace dravik::core::archive

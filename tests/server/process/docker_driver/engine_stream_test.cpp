/*
 * Feeds hand-built Docker Engine log bodies to the decoders and compares the lines, bytes and
 * errors that come out. A LogStreamDecoder takes bytes through feed, undoes HTTP chunks and then
 * frame headers where the case has them, and hands finished lines to a callback; finish delivers
 * what is left and tells whether the stream ended inside a chunk or a frame. The table tests go
 * through decode, which makes those calls and keeps lines and error together. ChunkedDecoder and
 * FrameDecoder are also driven alone, with callbacks that collect payload bytes, and
 * leading_log_stamp is given whole bodies.
 */
#include "server/process/docker_driver/engine_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/fake_engine.hpp"

namespace dravik::tests {
namespace {

using server::process::OutputLines;
using server::process::docker::ChunkedDecoder;
using server::process::docker::FrameDecoder;
using server::process::docker::LogFormat;
using server::process::docker::LogStreamDecoder;
using server::process::docker::leading_log_stamp;

// Lines delivered before an error are kept beside it, so a case can check both: a broken stream
// must not lose the text that came before the break.
struct Decoded {
  std::vector<std::string> lines;
  std::string error;  // the first error of feed or finish
};

// Feeds `bytes` in pieces of `step` bytes (all at once when 0), then ends.
Decoded decode(LogFormat format, bool chunked, std::string_view bytes, std::size_t step = 0) {
  Decoded out;
  LogStreamDecoder decoder(format, chunked, [&](std::string line) { out.lines.push_back(std::move(line)); });
  // A step of 0 would never advance the loop. One more than the size takes everything in one pass:
  // 10 bytes give a step of 11, and the second round already starts past the end.
  if (step == 0) step = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size() && out.error.empty(); at += step) {
    // substr stops at the end of the bytes, so the last piece may be shorter than the step.
    if (auto fed = decoder.feed(bytes.substr(at, step)); !fed) out.error = fed.error();
  }
  // finish runs even after a failed feed, so a started line can still come out. Its own error
  // counts only when feed reported none.
  if (auto finished = decoder.finish(); !finished && out.error.empty()) out.error = finished.error();
  return out;
}

// Builds one frame as the Engine writes it when there is no terminal: the stream byte, three zero
// bytes, the payload length in four bytes, then the payload. The stream is the number 1 or 2, not
// the character '1' or '2'.
std::string frame(char stream, std::string_view payload) {
  // The braces make a string of exactly four characters; a string literal read as a C string would
  // end at its first zero byte.
  std::string header = {stream, 0, 0, 0};
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The highest byte goes first: a payload of 300 bytes, 0x012C, gives 00 00 01 2C.
  for (int shift : {24, 16, 8, 0}) header += static_cast<char>((size >> shift) & 0xFF);
  return header + std::string(payload);
}

// The chunk of size zero that ends a chunked body, followed by the empty line that closes its
// trailer part, here without any trailers.
const std::string kLast = "0\r\n\r\n";

// The same stream cut at every byte, or given whole, makes the same lines:
// the terminal's "\r\n" ends a line, stderr frames join stdout's, a frame or
// a chunk boundary inside a line or a character changes nothing.
TEST(EngineStream, EveryCutOfAStreamGivesTheSameLines) {
  // The chunk boundaries fall in awkward places on purpose: the first splits the word "Done", the
  // second splits the two bytes C3 A9 of one character. Checking for valid UTF-8 chunk by chunk
  // would damage that character.
  const std::string raw_body = http_chunk("[12:00:00] [Server thread/INFO]: Starting\r\n[12:00:01] Don") +
                               http_chunk("e (1.2s)! \xC3") + http_chunk("\xA9t\xC3\xA9\r\nlast without newline") +
                               kLast;
  // The last line has no line end in the body, so it appears only because the stream ends.
  const std::vector<std::string> raw_lines = {"[12:00:00] [Server thread/INFO]: Starting",
                                              "[12:00:01] Done (1.2s)! \xC3\xA9t\xC3\xA9", "last without newline"};
  // "out t" from stream 1 and "wo" from stream 2 must join into "out two", so both streams share
  // one line buffer. The empty frame must add neither a line nor a break.
  const std::string framed = frame(1, "out one\nout t") + frame(2, "wo\nerr\n") + frame(1, "") + frame(1, "tail");
  // The first frame is 8 header bytes and 13 payload bytes, 21 in all. The cut at 5 therefore
  // falls inside its header, and the cut at 22 falls one byte into the header of the second frame.
  const std::string framed_body =
      http_chunk(framed.substr(0, 5)) + http_chunk(framed.substr(5, 17)) + http_chunk(framed.substr(22)) + kLast;
  const std::vector<std::string> framed_lines = {"out one", "out two", "err", "tail"};

  struct Case {
    const char* name;
    LogFormat format;
    bool chunked;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"raw_chunked", LogFormat::raw, true, raw_body, raw_lines},
      {"multiplexed_chunked", LogFormat::multiplexed, true, framed_body, framed_lines},
      {"multiplexed_plain", LogFormat::multiplexed, false, framed, framed_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Step 0 gives the stream whole. The small steps split eight-byte frame headers, chunk size
    // lines and "\r\n" pairs at shifting places, so the decoder has to keep its state between
    // calls.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      const auto got = decode(c.format, c.chunked, c.bytes, step);
      EXPECT_EQ(got.error, "") << "step " << step;
      EXPECT_EQ(got.lines, c.lines) << "step " << step;
    }
    // Both ends are included, so at cut 0 and at the full size one of the two pieces is empty;
    // feed has to accept an empty piece.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      Decoded out;
      LogStreamDecoder decoder(c.format, c.chunked, [&](std::string line) { out.lines.push_back(std::move(line)); });
      ASSERT_TRUE(decoder.feed(std::string_view(c.bytes).substr(0, cut)));
      ASSERT_TRUE(decoder.feed(std::string_view(c.bytes).substr(cut)));
      ASSERT_TRUE(decoder.finish());
      EXPECT_EQ(out.lines, c.lines) << "cut at " << cut;
    }
  }
}

TEST(EngineStream, BadBytesBecomeReplacementCharacters) {
  // Neither FF nor FE can occur in UTF-8. Each bad byte becomes its own U+FFFD, written EF BF BD,
  // so two bad bytes give two replacement characters and not one for the pair.
  const auto got = decode(LogFormat::raw, false, "ok \xFF\xFE end\n");
  EXPECT_EQ(got.lines, std::vector<std::string>{"ok \xEF\xBF\xBD\xEF\xBF\xBD end"});
}

// A frame header announcing 4 GiB and a line without end: lines come out cut
// at the line cap while the frame is still open, so nothing waits for (or
// holds) the announced size.
TEST(EngineStream, HugeFramesAndEndlessLinesStayCapped) {
  std::string header = {1, 0, 0, 0, '\xFF', '\xFF', '\xFF', '\xFF'};
  // Enough for three lines of exactly the cap, with ten characters left over that only the end of
  // the stream can release.
  const std::string flood(3 * OutputLines::kMaxLineBytes + 10, 'x');
  std::vector<std::string> lines;
  LogStreamDecoder decoder(LogFormat::multiplexed, true,
                           [&](std::string line) { lines.push_back(std::move(line)); });
  ASSERT_TRUE(decoder.feed(http_chunk(header)));
  // Each piece travels in its own HTTP chunk, but all of them belong to the one open frame, so a
  // chunk's end must end neither the frame nor the line.
  for (std::size_t at = 0; at < flood.size(); at += 4096) {
    ASSERT_TRUE(decoder.feed(http_chunk(std::string_view(flood).substr(at, 4096))));
  }
  ASSERT_EQ(lines.size(), 3U);
  for (const auto& line : lines) EXPECT_EQ(line.size(), OutputLines::kMaxLineBytes);
  // The stream ends inside the announced frame: the rest is still a line.
  ASSERT_TRUE(decoder.feed(kLast));
  // One call does both things checked below: it hands over the ten leftover characters and still
  // reports that the frame was never filled.
  const auto finished = decoder.finish();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines.back(), std::string(10, 'x'));
  EXPECT_FALSE(finished);
  EXPECT_EQ(finished.error(), "the log stream ended inside a frame");

  // A raw stream with no line end at all.
  const auto raw = decode(LogFormat::raw, false, flood, 1000);
  // With neither chunks nor frames, the cap alone cuts this text: three full lines and the ten
  // characters left. A raw stream may stop in the middle of a line without an error.
  ASSERT_EQ(raw.lines.size(), 4U);
  EXPECT_EQ(raw.lines[0].size(), OutputLines::kMaxLineBytes);
  EXPECT_EQ(raw.error, "");
}

TEST(EngineStream, StreamEndsAreToldApart) {
  struct Case {
    const char* name;
    LogFormat format;
    bool chunked;
    std::string bytes;
    std::vector<std::string> lines;
    std::string error;
  };
  // In "cut_inside_a_chunk" the size line promises five bytes and two arrive, so "ab" comes out as
  // a line and the error is set as well. In "no_last_chunk" the data is complete, yet without the
  // zero-size chunk the body still counts as cut off. The header fragment is built with an
  // explicit length of 2, or its zero byte would be lost.
  const std::vector<Case> cases = {
      {"mid_line_is_no_error", LogFormat::raw, true, http_chunk("a\nb") + kLast, {"a", "b"}, ""},
      {"close_delimited_mid_line", LogFormat::raw, false, "a\nb", {"a", "b"}, ""},
      {"cut_inside_a_chunk", LogFormat::raw, true, "5\r\nab", {"ab"}, "the log stream ended inside a chunk"},
      {"no_last_chunk", LogFormat::raw, true, http_chunk("a\n"), {"a"}, "the log stream ended inside a chunk"},
      {"cut_inside_a_header", LogFormat::multiplexed, false, frame(1, "a\n") + std::string("\x01\0", 2), {"a"},
       "the log stream ended inside a frame"},
      {"unknown_stream_byte", LogFormat::multiplexed, false, frame(7, "a\n"), {},
       "unrecognized stream 7 in a log frame header"},
      {"bytes_after_the_last_chunk_ignored", LogFormat::raw, true, http_chunk("a\n") + kLast + "junk", {"a"}, ""},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.format, c.chunked, c.bytes);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(ChunkedDecoder, ReadsExtensionsAndTrailersAndRefusesBadSizes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string data;
    bool ok;
    bool done;
  };
  // Sizes are hexadecimal, so "000A" announces ten bytes. In "missing_crlf_after_data" the size is
  // 1: the first "z" is passed on, and the second stands where the line end belongs, so feed fails
  // with "z" already delivered. The two "too long" cases put more than the allowed number of bytes
  // on a line that never ends, so the refusal cannot depend on seeing the line end.
  const std::vector<Case> cases = {
      {"extension", "3;name=value\r\nabc\r\n0\r\n\r\n", "abc", true, true},
      {"upper_hex_and_zeros", "000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, true},
      {"trailers", "1\r\nz\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", "z", true, true},
      {"bare_newlines", "1\nz\n0\n\n", "z", true, true},
      {"no_digits", "\r\nabc", "", false, false},
      {"garbage_after_size", "3x\r\nabc\r\n", "", false, false},
      {"missing_crlf_after_data", "1\r\nzz\r\n", "z", false, false},
      {"size_overflows", "1ffffffffffffffff\r\n", "", false, false},
      {"size_line_too_long", "1;" + std::string(ChunkedDecoder::kMaxSizeLineBytes, 'e'), "", false, false},
      {"trailers_too_long", "0\r\nX: " + std::string(ChunkedDecoder::kMaxTrailerBytes, 't'), "", false, false},
  };
  for (const auto& c : cases) {
    ChunkedDecoder decoder;
    std::string data;
    const auto fed = decoder.feed(c.bytes, [&](std::string_view bytes) { data.append(bytes); });
    EXPECT_EQ(fed.has_value(), c.ok) << c.name;
    // The decoder is done only after the empty line behind the trailers. In "trailers_too_long"
    // the zero-size chunk has been read, and done still stays false.
    EXPECT_EQ(decoder.done(), c.done) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

// A chunk announcing nearly 2^64 bytes passes its data on as it comes.
TEST(ChunkedDecoder, HugeChunkIsPassedOnAsItComes) {
  ChunkedDecoder decoder;
  std::size_t seen = 0;
  // This size is 2^64 - 16, which still fits in 64 bits, so it is accepted where the
  // "size_overflows" case above is refused.
  ASSERT_TRUE(decoder.feed("fffffffffffffff0\r\n", [&](std::string_view bytes) { seen += bytes.size(); }));
  ASSERT_TRUE(decoder.feed(std::string(100000, 'a'), [&](std::string_view bytes) { seen += bytes.size(); }));
  EXPECT_EQ(seen, 100000U);
  EXPECT_FALSE(decoder.done());
}

// The Engine's stamp before a log answer's first line, in either form; what
// follows the stamp (the server's own bytes) never counts.
TEST(EngineStream, LeadingStampIsTheEnginesOwn) {
  const std::string stamp = "2026-12-15T11:00:00.850123456Z";
  // Serves two cases: a frame whose announced payload is far longer than the bytes present, and a
  // first word much too long to be a stamp.
  const std::string long_line(100'000, 'x');
  const struct {
    const char* name;
    LogFormat format;
    std::string body;
    // No value means that the body does not begin with a stamp followed by a space. The "no space"
    // case holds a whole stamp and nothing after it, and still gives none.
    std::optional<std::string> stamp;
  } cases[] = {
      {"raw, unterminated", LogFormat::raw, stamp + " Stopping the ser", stamp},
      {"raw, terminated", LogFormat::raw, stamp + " Saving\r\n", stamp},
      {"framed", LogFormat::multiplexed, frame(1, stamp + " out\n"), stamp},
      {"framed, stamp across frames", LogFormat::multiplexed, frame(2, stamp.substr(0, 7)) + frame(2, stamp.substr(7) + " e"),
       stamp},
      {"framed, a long line cut short", LogFormat::multiplexed, frame(1, stamp + " " + long_line).substr(0, 5000), stamp},
      {"empty", LogFormat::raw, "", std::nullopt},
      {"no space", LogFormat::raw, stamp, std::nullopt},
      {"no stamp", LogFormat::raw, "Saving worlds\n", std::nullopt},
      {"a stamp the server printed later", LogFormat::raw, "text " + stamp + " x", std::nullopt},
      {"overlong first word", LogFormat::raw, long_line + " x", std::nullopt},
      {"bad frame header", LogFormat::multiplexed, frame(7, stamp + " x"), std::nullopt},
  };
  // In the cut frame the header announces more than 100,000 bytes and only 5,000 are there; the
  // stamp is found without the rest. With a bad header the result is simply empty, as there is no
  // error to return.
  for (const auto& c : cases) {
    EXPECT_EQ(leading_log_stamp(c.body, c.format), c.stamp) << c.name;
  }
}

TEST(FrameDecoder, RawBytesPassUnchanged) {
  // These four bytes look like the start of a frame header. In raw format they are plain data and
  // must come out at once, and the decoder is at a boundary because there is no frame to be inside
  // of.
  FrameDecoder decoder(LogFormat::raw);
  std::string out;
  ASSERT_TRUE(decoder.feed(std::string("\x01\0\0\0", 4), [&](std::string_view bytes) { out.append(bytes); }));
  EXPECT_EQ(out, std::string("\x01\0\0\0", 4));
  EXPECT_TRUE(decoder.at_boundary());
}

}  // namespace
}  // namespace dravik::tests

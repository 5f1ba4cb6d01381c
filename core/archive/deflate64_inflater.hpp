#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/archive/codec_huffman_table.hpp"

namespace dravik::core::archive {

// Inflates Deflate64 ("enhanced deflate"): Deflate with a 64 KiB window, length
// code 285 = 3 plus 16 extra bits and distance codes 30 and 31. No library
// decodes it, so this is our own, written as a resumable state machine: every
// step takes its bits only once all of them are buffered, so input may arrive
// in pieces of any size and output may be drained in pieces of any size.
class Deflate64Inflater {
 public:
  static constexpr std::size_t kWindowSize = 65536;

  struct Progress {
    std::size_t consumed = 0;  // bytes taken from `in`
    std::size_t produced = 0;  // bytes written to `out`
    bool finished = false;     // the final block has ended
  };

  Deflate64Inflater();

  // Consumes from `in` and writes to `out` until the output is full, the input
  // runs dry or the stream ends. After an error every later call repeats it.
  std::expected<Progress, std::string> inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  bool finished() const { return stage_ == Stage::Finished; }
  // Whole bytes taken into the bit buffer but lying past the end of the stream.
  std::size_t bytes_past_end() const { return finished() ? static_cast<std::size_t>(bit_count_ / 8) : 0; }

 private:
  enum class Stage {
    BlockHeader,
    StoredHeader,
    StoredCopy,
    TableSizes,
    CodeLengthCodes,
    CodeLengths,
    LiteralLength,
    Distance,
    Copy,
    Finished,
  };
  enum class StepResult { Continue, NeedInput, OutputFull };
  struct Cursor;

  std::expected<StepResult, std::string> step(Cursor& cursor);
  std::expected<StepResult, std::string> read_block_header();
  std::expected<StepResult, std::string> read_stored_header();
  StepResult copy_stored(Cursor& cursor);
  std::expected<StepResult, std::string> read_table_sizes();
  std::expected<StepResult, std::string> read_code_length_codes();
  std::expected<StepResult, std::string> read_code_lengths();
  std::expected<StepResult, std::string> read_literal_length(Cursor& cursor);
  std::expected<StepResult, std::string> decode_fast(Cursor& cursor);
  std::expected<StepResult, std::string> read_distance();
  StepResult copy_match(Cursor& cursor);

  void refill(Cursor& cursor);
  std::uint64_t peek(int count) const { return bit_buffer_ & ((std::uint64_t{1} << count) - 1); }
  void drop(int count) {
    bit_buffer_ >>= count;
    bit_count_ -= count;
  }
  void emit(Cursor& cursor, std::uint8_t byte);
  std::expected<void, std::string> use_fixed_tables();

  Stage stage_ = Stage::BlockHeader;
  std::optional<std::string> error_;
  bool final_block_ = false;

  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;

  // The last kWindowSize bytes produced, for matches. A distance may reach
  // back over everything produced so far, never more than the window.
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t window_pos_ = 0;
  std::uint64_t produced_total_ = 0;

  std::size_t stored_left_ = 0;
  std::size_t match_length_ = 0;
  std::size_t match_distance_ = 0;

  // Dynamic block header being read.
  int literal_count_ = 0;
  int distance_count_ = 0;
  int code_length_count_ = 0;
  int lengths_read_ = 0;
  std::array<std::uint8_t, 320> lengths_{};

  HuffmanTable code_length_table_;
  HuffmanTable literal_table_;
  HuffmanTable distance_table_;
};

}  // namespace dravik::core::archive

#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>

#include "core/fs/confined_path.hpp"

namespace dravik::server::multiplexer {

// Asked for, not promised: the kernel may refuse a larger pipe once the
// user's pipe pages run short, and the default 64 KiB then serves.
inline constexpr std::size_t kSplicePipeBytes = 256 * 1024;

// One relay direction's bytes moved from socket to socket inside the
// kernel through a pipe (splice), never copied through our memory.
// Both ends are non-blocking; a would-block comes back as the error.
class SplicePipe {
 public:
  static std::expected<SplicePipe, boost::system::error_code> open();

  // Moves what `from` has (up to the pipe's room) into the pipe: the count,
  // 0 at the end of the stream.
  std::expected<std::size_t, boost::system::error_code> fill(int from);
  // Moves what the pipe holds on into `to`: the count moved.
  std::expected<std::size_t, boost::system::error_code> drain(int to);
  // Bytes in the pipe, not yet in `to`.
  std::size_t held() const { return held_; }

 private:
  SplicePipe(int read_end, int write_end, std::size_t capacity);

  core::fs::OwnedFd read_;
  core::fs::OwnedFd write_;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

}  // namespace dravik::server::multiplexer

/*
 * Carries bytes from one descriptor to another through a kernel pipe: open makes the pipe, fill
 * splices a source into it, and drain splices the contents on to a target. Both update held_,
 * which fill raises and drain lowers, so it tells the caller how much has left the source without
 * reaching the target.
 */
#include "server/multiplexer/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dravik::server::multiplexer {

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// What a pipe holds when the kernel kept its default size.
constexpr std::size_t kDefaultPipeBytes = 64 * 1024;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

std::expected<SplicePipe, boost::system::error_code> SplicePipe::open() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(last_error());
  // F_SETPIPE_SZ returns the size really set, or -1 when refused; the current size is then asked
  // for, so capacity_ follows the real pipe.
  const int grown = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kSplicePipeBytes));
  const int size = grown > 0 ? grown : ::fcntl(ends[1], F_GETPIPE_SZ);
  return SplicePipe(ends[0], ends[1], size > 0 ? static_cast<std::size_t>(size) : kDefaultPipeBytes);
}

SplicePipe::SplicePipe(int read_end, int write_end, std::size_t capacity)
    : read_(read_end), write_(write_end), capacity_(capacity) {}

std::expected<std::size_t, boost::system::error_code> SplicePipe::fill(int from) {
  for (;;) {
    // Asks for no more than the room left: with a capacity of 256 KiB and 100 KiB held, at most
    // 156 KiB.
    const auto moved = ::splice(from, nullptr, write_.get(), nullptr, capacity_ - held_, kSpliceFlags);
    if (moved >= 0) {
      held_ += static_cast<std::size_t>(moved);
      return static_cast<std::size_t>(moved);
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, boost::system::error_code> SplicePipe::drain(int to) {
  for (;;) {
    const auto moved = ::splice(read_.get(), nullptr, to, nullptr, held_, kSpliceFlags);
    if (moved >= 0) {
      held_ -= static_cast<std::size_t>(moved);
      return static_cast<std::size_t>(moved);
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace dravik::server::multiplexer

/*
 * Cuts a byte stream into blocks, compresses them and writes them to a descriptor in stream order
 * as one LZ4 frame. The caller fills the current slot of a ring through write, or reserve and
 * commit; a full slot goes through hand_over to the worker threads, or is compressed on the spot
 * when there are none, and drain writes finished slots from the oldest on. Writing to the
 * descriptor stays on the caller's thread. start must come first and finish last, as only finish
 * writes the partly filled block and the end mark.
 */
#include "core/backup/lz4_frame_writer.hpp"

#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace dravik::core::backup {

namespace {

constexpr std::string_view kArchiveWriteFailed = "Cannot write the backup archive {}: {}";
constexpr std::string_view kCompressFailed = "Cannot compress the backup archive {}: {}";
constexpr std::size_t kMaxWorkers = 4;

LZ4F_preferences_t frame_preferences() {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  // A content checksum would have to run over all blocks in order, while each context here sees
  // only some of them.
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = 0;
  // Each block is handed over whole; nothing is left buffered in a context.
  prefs.autoFlush = 1;
  return prefs;
}

struct CompressionContext {
  LZ4F_cctx* ctx = nullptr;
  CompressionContext() { LZ4F_createCompressionContext(&ctx, LZ4F_VERSION); }
  ~CompressionContext() { LZ4F_freeCompressionContext(ctx); }
  CompressionContext(const CompressionContext&) = delete;
  CompressionContext& operator=(const CompressionContext&) = delete;
};

// write may take only part of the data, so the loop goes on from the rest. A result of 0 sets no
// errno and could repeat for ever, so it is turned into EIO.
std::expected<void, IoError> write_whole(int fd, const std::uint8_t* data, std::size_t size, const std::string& label) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return std::unexpected(IoError{fmt::format(kArchiveWriteFailed, label, std::strerror(err)),
                                     std::error_code(err, std::generic_category())});
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A slot belongs to the caller while Free, to the workers from Queued until Done, then to the
// caller again for writing. That hand-off lets its buffers be used without the lock; only the
// state needs it.
struct Slot {
  enum class State { Free, Queued, Done };
  std::vector<std::uint8_t> in;
  std::size_t in_size = 0;
  std::vector<std::uint8_t> out;
  std::size_t out_size = 0;
  std::string error;  // an LZ4 error name, empty when the block compressed
  State state = State::Free;
};

}  // namespace

struct Lz4FrameWriter::Impl {
  int fd = -1;
  std::string label;
  LZ4F_preferences_t prefs = frame_preferences();
  CompressionContext frame_ctx;   // writes the header and the end mark
  CompressionContext inline_ctx;  // compresses blocks when there are no workers
  std::vector<Slot> slots;
  std::size_t fill = 0;     // the slot being filled
  std::size_t oldest = 0;   // the oldest handed-over slot not yet written
  // Tells a full ring from an empty one, as fill equals oldest in both: with 16 slots, 16 pending
  // is full and 0 is empty. Only the caller's thread touches these three counters.
  std::size_t pending = 0;  // handed over, not yet written

  // Guards queue, stopping and the slot states while workers run.
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable block_done;
  std::deque<std::size_t> queue;
  bool stopping = false;
  std::vector<std::jthread> threads;

  // Each worker ends after the block it has in hand, so blocks still queued after a failure are
  // dropped. Clearing the vector joins the threads while the slots and condition variables they
  // use still exist.
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    threads.clear();
  }

  // One block as the frame API lays it out: its size word, then the data,
  // compressed or stored as LZ4F decides.
  void compress(LZ4F_cctx* ctx, Slot& slot) const {
    std::uint8_t header[LZ4F_HEADER_SIZE_MAX];
    // LZ4F takes data only in a begun frame. The header made here is thrown away, because start
    // has already written the frame's only one.
    std::size_t done = LZ4F_compressBegin(ctx, header, sizeof header, &prefs);
    if (!LZ4F_isError(done)) done = LZ4F_compressUpdate(ctx, slot.out.data(), slot.out.size(), slot.in.data(), slot.in_size, nullptr);
    if (LZ4F_isError(done)) {
      slot.error = LZ4F_getErrorName(done);
      return;
    }
    // Whatever the update put out stays at the front of the buffer, and the flush adds the rest
    // behind it.
    const std::size_t flushed = LZ4F_flush(ctx, slot.out.data() + done, slot.out.size() - done, nullptr);
    if (LZ4F_isError(flushed)) {
      slot.error = LZ4F_getErrorName(flushed);
      return;
    }
    slot.out_size = done + flushed;
    slot.error.clear();
  }

  void work() {
    CompressionContext ctx;
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        index = queue.front();
        queue.pop_front();
      }
      // Runs outside the lock so that workers compress side by side; taking the index off the
      // queue made this thread the slot's only user.
      compress(ctx.ctx, slots[index]);
      {
        std::lock_guard lock(mutex);
        slots[index].state = Slot::State::Done;
      }
      block_done.notify_all();
    }
  }

  std::expected<void, IoError> write_oldest() {
    Slot& slot = slots[oldest];
    // A worker has no caller to return an error to, so it leaves it in the slot. It surfaces here
    // when the block's turn comes, perhaps several commits after the block was filled.
    if (!slot.error.empty())
      return std::unexpected(IoError{fmt::format(kCompressFailed, label, slot.error), std::make_error_code(std::errc::io_error)});
    auto written = write_whole(fd, slot.out.data(), slot.out_size, label);
    if (!written) return written;
    {
      std::lock_guard lock(mutex);
      slot.state = Slot::State::Free;
    }
    slot.in_size = 0;
    oldest = (oldest + 1) % slots.size();
    --pending;
    return {};
  }

  // Writes finished blocks in order, waiting for the first `must_write` of them.
  std::expected<void, IoError> drain(std::size_t must_write) {
    // With must_write at 0 this stops at the first unfinished block, even if later ones are done:
    // while block 3 is still being compressed, a finished block 4 waits in the ring.
    while (pending > 0) {
      {
        std::unique_lock lock(mutex);
        if (must_write > 0) block_done.wait(lock, [&] { return slots[oldest].state == Slot::State::Done; });
        else if (slots[oldest].state != Slot::State::Done) return {};
      }
      auto written = write_oldest();
      if (!written) return written;
      if (must_write > 0) --must_write;
    }
    return {};
  }

  std::expected<void, IoError> hand_over() {
    Slot& slot = slots[fill];
    // Met in finish when the content ends on a block boundary: 128 KiB has already gone as two
    // blocks, while 130 KiB leaves 2 KiB to hand over.
    if (slot.in_size == 0) return {};
    if (threads.empty()) {
      compress(inline_ctx.ctx, slot);
      slot.state = Slot::State::Done;
    } else {
      {
        std::lock_guard lock(mutex);
        slot.state = Slot::State::Queued;
        queue.push_back(fill);
      }
      work_ready.notify_one();
    }
    ++pending;
    fill = (fill + 1) % slots.size();
    // When the ring is full, the next slot to fill is the oldest: it must be written first.
    return drain(pending == slots.size() ? 1 : 0);
  }
};

std::size_t default_lz4_workers() {
  const std::size_t cores = std::thread::hardware_concurrency();
  // An unknown core count is reported as 0 and gives 1 worker; 3 cores give 2, and 16 give 15, cut
  // to 4.
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxWorkers);
}

Lz4FrameWriter::Lz4FrameWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Lz4FrameWriter::~Lz4FrameWriter() = default;

std::expected<std::unique_ptr<Lz4FrameWriter>, IoError> Lz4FrameWriter::start(int fd, std::string label,
                                                                              Lz4WriterOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->label = std::move(label);
  if (impl->frame_ctx.ctx == nullptr || impl->inline_ctx.ctx == nullptr)
    return std::unexpected(IoError{fmt::format(kCompressFailed, impl->label, "out of memory"),
                                   std::make_error_code(std::errc::not_enough_memory)});
  // The worst case for one block, so data that does not shrink still fits.
  const std::size_t bound = LZ4F_compressBound(kLz4BlockBytes, &impl->prefs);
  // With a single slot the caller would have to wait for each block before filling the next.
  impl->slots.resize(std::max<std::size_t>(options.blocks_in_flight, 2));
  for (Slot& slot : impl->slots) {
    slot.in.resize(kLz4BlockBytes);
    slot.out.resize(bound);
  }
  std::uint8_t header[LZ4F_HEADER_SIZE_MAX];
  const std::size_t size = LZ4F_compressBegin(impl->frame_ctx.ctx, header, sizeof header, &impl->prefs);
  if (LZ4F_isError(size))
    return std::unexpected(IoError{fmt::format(kCompressFailed, impl->label, LZ4F_getErrorName(size)),
                                   std::make_error_code(std::errc::io_error)});
  auto written = write_whole(fd, header, size, impl->label);
  if (!written) return std::unexpected(written.error());
  Impl* raw = impl.get();
  // Threads start last, when the slots have their final size and will not move. The raw pointer
  // stays good because moving the unique_ptr leaves Impl where it is.
  for (std::size_t i = 0; i < options.workers; ++i) impl->threads.emplace_back([raw] { raw->work(); });
  return std::unique_ptr<Lz4FrameWriter>(new Lz4FrameWriter(std::move(impl)));
}

std::span<std::uint8_t> Lz4FrameWriter::reserve() {
  Slot& slot = impl_->slots[impl_->fill];
  return std::span<std::uint8_t>(slot.in).subspan(slot.in_size);
}

std::expected<void, IoError> Lz4FrameWriter::commit(std::size_t n) {
  Slot& slot = impl_->slots[impl_->fill];
  const std::size_t taken = std::min(n, kLz4BlockBytes - slot.in_size);
  slot.in_size += taken;
  bytes_in_ += taken;
  // Handing over at once moves fill to a slot that is free again, so after a success reserve has
  // room to give.
  if (slot.in_size == kLz4BlockBytes) return impl_->hand_over();
  return {};
}

std::expected<void, IoError> Lz4FrameWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = reserve();
    // Input may span blocks: 100 KiB into an empty slot goes as 64 KiB, handed over at once, and
    // 36 KiB that wait in the next slot.
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    auto committed = commit(n);
    if (!committed) return committed;
  }
  return {};
}

std::expected<void, IoError> Lz4FrameWriter::finish() {
  auto handed = impl_->hand_over();
  if (!handed) return handed;
  // The end mark must follow the last block, so this waits for all of them.
  auto drained = impl_->drain(impl_->pending);
  if (!drained) return drained;
  std::uint8_t end[LZ4F_HEADER_SIZE_MAX];
  // This context has seen no content, which does no harm: the frame declares neither a content
  // size nor a checksum to be settled at its end.
  const std::size_t size = LZ4F_compressEnd(impl_->frame_ctx.ctx, end, sizeof end, nullptr);
  if (LZ4F_isError(size))
    return std::unexpected(IoError{fmt::format(kCompressFailed, impl_->label, LZ4F_getErrorName(size)),
                                   std::make_error_code(std::errc::io_error)});
  return write_whole(impl_->fd, end, size, impl_->label);
}

}  // namespace dravik::core::backup

// A large upload and download: both stream, so memory stays flat, and the
// connection serves another request after the download. The size is
// DRAVIK_LARGE_TRANSFER_MIB (2048 for the full check; the sanitizer build
// moves a few MiB a second, so the default is small); bench/file_transfer.sh
// runs 2 GiB against the release build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/server/web/controllers/files/files_world.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in AddressSanitizer's quarantine (256 MiB by default)
// and would count as growth: this binary measures its resident set, so the
// quarantine stays small here. ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"; }
#endif

namespace dravik::tests::files_test {
namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint64_t kDefaultMiB = 64;
// Generous for the sanitizers' own bookkeeping, yet below the transfer: a
// part or a download held in memory would cost all of it.
constexpr std::uint64_t kMaxGrowthBytes = 32ULL << 20;

std::uint64_t transfer_bytes() {
  const char* mib = std::getenv("DRAVIK_LARGE_TRANSFER_MIB");
  return (mib != nullptr && *mib != '\0' ? std::stoull(mib) : kDefaultMiB) << 20;
}

// The resident set's peak since the last reset, in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Block `i` of the file: its number every 4096 bytes, so a block out of
// place shows. Filled in place: the client shares the test's memory.
void fill_block(std::string& bytes, std::uint64_t i) {
  bytes.assign(kBlock, 'x');
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 4096) std::memcpy(bytes.data() + at, &i, sizeof i);
}

TEST(FileLargeTest, ABigFileGoesUpAndComesBackWithFlatMemory) {
  const std::uint64_t kSize = transfer_bytes();
  FilesWorld world;

  std::string received(kBlock, '\0');
  reset_peak();
  const std::uint64_t before = peak_resident_bytes();
  const std::string open_part =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string close_part = "\r\n--B--\r\n";
  RawClient client(world.port(), std::chrono::seconds(60));
  const std::string head = fmt::format(
      "POST /api/instances/{}/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n\r\n",
      world.id(), kToken, open_part.size() + kSize + close_part.size());
  ASSERT_TRUE(client.send(head + open_part));
  std::string sent;
  sent.reserve(kBlock);
  for (std::uint64_t i = 0; i < kSize / kBlock; ++i) {
    fill_block(sent, i);
    ASSERT_TRUE(client.send(sent));
  }
  ASSERT_TRUE(client.send(close_part));
  const auto uploaded = parse_answer(client.read_response());
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(fs::file_size(world.server_dir() / "big.bin"), kSize);

  client.send(world.request_text("GET", "/download?path=big.bin"));
  std::string got_head;
  while (!got_head.ends_with("\r\n\r\n")) {
    char byte;
    ASSERT_EQ(::recv(client.fd(), &byte, 1, 0), 1);
    got_head.push_back(byte);
  }
  EXPECT_NE(got_head.find(fmt::format("Content-Length: {}", kSize)), std::string::npos) << got_head;
  for (std::uint64_t i = 0; i < kSize / kBlock; ++i) {
    for (std::size_t filled = 0; filled < kBlock;) {
      const ssize_t n = ::recv(client.fd(), received.data() + filled, kBlock - filled, 0);
      ASSERT_GT(n, 0) << "block " << i;
      filled += static_cast<std::size_t>(n);
    }
    if (i % 16 == 0 || i + 1 == kSize / kBlock) {
      fill_block(sent, i);
      ASSERT_TRUE(received == sent) << "block " << i;
    }
  }
  client.send(world.request_text("GET", "/content?path=missing"));
  EXPECT_EQ(parse_answer(client.read_response()).status, 404) << "the connection serves on after a download";

  const std::uint64_t growth = peak_resident_bytes() - before;
  EXPECT_LT(growth, kMaxGrowthBytes) << "peak resident set grew by " << (growth >> 20) << " MiB";
}

}  // namespace
}  // namespace dravik::tests::files_test

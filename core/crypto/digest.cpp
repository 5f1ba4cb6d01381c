/*
 * Computes SHA-1, SHA-256 and SHA-512 through OpenSSL's EVP interface and returns them as hex. The
 * paths share three steps: start_digest() creates a context, EVP_DigestUpdate feeds it, and
 * finish_digest() closes and encodes it. They differ in the source: bytes in memory, pieces given
 * to a DigestStream, a file opened by path, or an open descriptor read with pread. File errors
 * come back as values, while a failed OpenSSL call throws std::bad_alloc.
 */
#include "core/crypto/digest.hpp"

#include "core/crypto/read_only_file.hpp"
#include "core/text/hex.hpp"

#include <openssl/evp.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace dravik::core::crypto {
namespace {

constexpr std::size_t kFileBufferSize = 8192;

const EVP_MD* message_digest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// OpenSSL fails here only when it cannot allocate; treat it like any other allocation failure.
void require(int openssl_result) {
  if (openssl_result != 1) throw std::bad_alloc();
}

DigestContext start_digest(DigestAlgorithm algorithm) {
  // Owned from the start, so the context is freed if the init below throws.
  DigestContext context(EVP_MD_CTX_new());
  if (!context) throw std::bad_alloc();
  require(EVP_DigestInit_ex(context.get(), message_digest(algorithm), nullptr));
  return context;
}

std::string finish_digest(EVP_MD_CTX* context) {
  // The array fits the longest digest OpenSSL has; length receives the real size, so SHA-1 encodes
  // just 20 of these bytes, into 40 characters.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context, digest.data(), &length));
  return text::hex_encode(std::span(digest.data(), length));
}

std::string digest_hex(std::span<const std::uint8_t> bytes, DigestAlgorithm algorithm) {
  DigestContext context = start_digest(algorithm);
  require(EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()));
  return finish_digest(context.get());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The context leaves its smart pointer only after start_digest() has succeeded; from then on this
// object must free it.
DigestStream::DigestStream(DigestAlgorithm algorithm) : context_(start_digest(algorithm).release()) {}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// The source keeps a null context. It can still be destroyed or assigned to, since EVP_MD_CTX_free
// ignores null, but must not be fed or finished.
DigestStream::DigestStream(DigestStream&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

DigestStream& DigestStream::operator=(DigestStream&& other) noexcept {
  // Without this check, assigning an object to itself would free its context and keep the dangling
  // pointer.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void DigestStream::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()));
}

std::string DigestStream::finish() { return finish_digest(static_cast<EVP_MD_CTX*>(context_)); }

std::string sha1_hex(std::span<const std::uint8_t> bytes) { return digest_hex(bytes, DigestAlgorithm::sha1); }
std::string sha1_hex(std::string_view bytes) { return sha1_hex(as_bytes(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(bytes, DigestAlgorithm::sha256); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }
std::string sha512_hex(std::span<const std::uint8_t> bytes) { return digest_hex(bytes, DigestAlgorithm::sha512); }
std::string sha512_hex(std::string_view bytes) { return sha512_hex(as_bytes(bytes)); }

std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path, DigestAlgorithm algorithm) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  DigestContext context = start_digest(algorithm);
  std::array<std::uint8_t, kFileBufferSize> buffer;
  while (true) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // A read may fill only part of the buffer, so just the first *got bytes are hashed; what lies
    // behind them is stale or was never set.
    require(EVP_DigestUpdate(context.get(), buffer.data(), *got));
  }
  return finish_digest(context.get());
}

std::expected<std::string, std::error_code> hash_file_sha1(const std::filesystem::path& path) {
  return hash_file(path, DigestAlgorithm::sha1);
}

std::expected<std::string, std::error_code> hash_file_sha256(const std::filesystem::path& path) {
  return hash_file(path, DigestAlgorithm::sha256);
}

std::expected<std::optional<SizedDigest>, std::error_code> hash_open_file_within(int descriptor,
                                                                                DigestAlgorithm algorithm,
                                                                                std::uint64_t limit) {
  DigestContext context = start_digest(algorithm);
  std::array<std::uint8_t, kFileBufferSize> buffer;
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) {
      // offset has not moved, so the retry asks for the same range again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
    // Checked before hashing, and a total equal to the limit still passes. With a limit of 10000,
    // a 10000-byte file read as 8192 and 1808 bytes gets its digest, while one of 10001 bytes ends
    // with offset 10001 and gives an empty optional.
    if (offset > limit) return std::optional<SizedDigest>{};
    require(EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)));
  }
  return std::optional<SizedDigest>(SizedDigest{finish_digest(context.get()), offset});
}

std::expected<std::string, std::error_code> hash_open_file(int descriptor, DigestAlgorithm algorithm) {
  auto digest = hash_open_file_within(descriptor, algorithm, std::numeric_limits<std::uint64_t>::max());
  if (!digest) return std::unexpected(digest.error());
  // No offset can exceed the largest 64-bit value, so without an error the inner optional is
  // always filled.
  return std::move((*digest)->hex);
}

}  // namespace dravik::core::crypto

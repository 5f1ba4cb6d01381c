#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace dravik::server::config {

// The panel's Ed25519 key pair (RFC 8032), made from a 32-byte seed. Signs
// client sync manifests; read-only once built, so one instance is shared by
// every thread.
class ServerSigningKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;
  using Seed = std::array<std::uint8_t, kSeedSize>;
  using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
  using Signature = std::array<std::uint8_t, kSignatureSize>;

  // Error: a sentence naming OpenSSL's reason.
  static std::expected<ServerSigningKey, std::string> from_seed(const Seed& seed);

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_key_; }
  // 64 lower-case hexadecimal digits, as manifests publish it.
  std::string public_key_hex() const;

  // The Ed25519 signature of `message` (the whole message, no pre-hashing).
  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> message) const;

 private:
  struct PkeyDeleter {
    void operator()(void* pkey) const;
  };

  ServerSigningKey(Seed seed, PublicKey public_key, std::shared_ptr<void> pkey)
      : seed_(seed), public_key_(public_key), pkey_(std::move(pkey)) {}

  Seed seed_{};
  PublicKey public_key_{};
  std::shared_ptr<void> pkey_;  // EVP_PKEY, kept opaque so callers need no OpenSSL headers
};

}  // namespace dravik::server::config

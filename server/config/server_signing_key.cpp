/*
 * Wraps OpenSSL's Ed25519 functions: from_seed builds the private key and derives the public half
 * once, and sign uses the stored key for each message. Failures come back as sentences made by
 * openssl_reason, never as a half-built key.
 */
#include "server/config/server_signing_key.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/text/hex.hpp"

namespace dravik::server::config {
namespace {

// Takes the oldest queued error and clears the rest, so that a later failure on this thread cannot
// report a stale reason.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void ServerSigningKey::PkeyDeleter::operator()(void* pkey) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

std::expected<ServerSigningKey, std::string> ServerSigningKey::from_seed(const Seed& seed) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (raw == nullptr) return std::unexpected(fmt::format("Could not build the Ed25519 key: {}", openssl_reason()));
  // Takes ownership at once, so the error return below frees the key too. Copies of a
  // ServerSigningKey share this one object.
  std::shared_ptr<void> pkey(raw, PkeyDeleter{});
  PublicKey public_key{};
  // In: the room in the buffer; out: the bytes written, which must again be 32.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(raw, public_key.data(), &length) != 1 || length != public_key.size()) {
    return std::unexpected(fmt::format("Could not derive the Ed25519 public key: {}", openssl_reason()));
  }
  return ServerSigningKey(seed, public_key, std::move(pkey));
}

std::string ServerSigningKey::public_key_hex() const { return core::text::hex_encode(public_key_); }

std::expected<ServerSigningKey::Signature, std::string> ServerSigningKey::sign(
    std::span<const std::uint8_t> message) const {
  // A context per call: the key is shared between threads, a context is not.
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  // Ed25519 hashes internally, so the digest argument stays null and the message goes through the
  // one-shot call.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected(fmt::format("Could not sign with the Ed25519 key: {}", openssl_reason()));
  }
  return signature;
}

}  // namespace dravik::server::config

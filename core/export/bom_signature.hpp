#pragma once

// The manifest signature a launcher verifies: pure Ed25519 (RFC 8032) over
// the 32 raw bytes of SHA-256 of the canonical text.
//
// Core does not know the server's key. sign_bom takes any signer: a
// BomSigner callback, or (template overload) any key object with
// `sign(std::span<const std::uint8_t>) -> std::expected<std::array<std::uint8_t, 64>, std::string>`,
// which server::config::ServerSigningKey already is:
//   auto signature = export_::sign_bom(bom, *signing_key);

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "core/export/bill_of_materials.hpp"

namespace dravik::core::export_ {

using Ed25519Signature = std::array<std::uint8_t, 64>;
// Pure Ed25519 over the whole message; error: a sentence.
using BomSigner = std::function<std::expected<Ed25519Signature, std::string>(std::span<const std::uint8_t>)>;

// Compact JSON with the members of every object sorted by key bytes (arrays
// keep their order), `signature` and `serverPublicKey` left out. Equal to
// RFC 8785 JCS for manifests whose integers stay below 2^53.
std::string canonical_bom_json(const BillOfMaterials& bom);

// The 32 raw SHA-256 bytes of canonical_bom_json: the message that is signed.
std::array<std::uint8_t, 32> bom_signing_digest(const BillOfMaterials& bom);

// 128 lower-case hex digits. The manifest is not changed; its own signature
// and public key play no part. Writing the canonical text cannot fail, so the
// only error is the signer's sentence (or an empty signer).
std::expected<std::string, std::string> sign_bom(const BillOfMaterials& bom, const BomSigner& signer);

template <class Key>
  requires requires(const Key& key, std::span<const std::uint8_t> message) {
    { key.sign(message) } -> std::convertible_to<std::expected<Ed25519Signature, std::string>>;
  }
std::expected<std::string, std::string> sign_bom(const BillOfMaterials& bom, const Key& key) {
  return sign_bom(bom, BomSigner([&key](std::span<const std::uint8_t> message)
                                     -> std::expected<Ed25519Signature, std::string> { return key.sign(message); }));
}

}  // namespace dravik::core::export_

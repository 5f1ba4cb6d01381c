#include "core/export/bom_signature.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/export/bom_writer.hpp"
#include "core/json/writer.hpp"
#include "core/text/hex.hpp"

namespace dravik::core::export_ {

// Every manifest key is ASCII letters and digits, so sorting by key bytes
// (the JSON writer's sorted form) equals sorting by the quoted key text.
std::string canonical_bom_json(const BillOfMaterials& bom) {
  BillOfMaterials unsigned_copy = clone_bom(bom);
  unsigned_copy.signature.reset();
  unsigned_copy.server_public_key.reset();
  return json::to_sorted_compact(bom_to_ordered_json(unsigned_copy));
}

std::array<std::uint8_t, 32> bom_signing_digest(const BillOfMaterials& bom) {
  const std::string canonical = canonical_bom_json(bom);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 of bytes in memory cannot fail short of memory exhaustion.
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::expected<std::string, std::string> sign_bom(const BillOfMaterials& bom, const BomSigner& signer) {
  if (!signer) return std::unexpected(std::string("No signing key is available."));
  const auto digest = bom_signing_digest(bom);
  auto signature = signer(digest);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return text::hex_encode(*signature);
}

}  // namespace dravik::core::export_

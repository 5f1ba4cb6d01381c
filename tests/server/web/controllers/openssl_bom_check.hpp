#pragma once

// openssl's own verdict on a manifest's signature, so the tests of signed
// manifests do not trust the code that signs them.

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "core/export/bill_of_materials.hpp"
#include "core/export/bom_signature.hpp"
#include "core/text/hex.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {

// True when `openssl pkeyutl -verify` accepts the manifest's signature over
// its signing digest with its own public key; scratch files go to `dir`/verify.
inline bool openssl_verifies(const core::export_::BillOfMaterials& bom, const TempDir& dir) {
  const auto key = core::text::hex_decode(bom.server_public_key.value_or(""));
  const auto signature = core::text::hex_decode(bom.signature.value_or(""));
  if (!key || !signature) return false;
  const auto digest = core::export_::bom_signing_digest(bom);
  // The DER prefix of an Ed25519 SubjectPublicKeyInfo.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(key->data()), key->size());
  dir.write("verify/key.der", der);
  dir.write("verify/message", std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  dir.write("verify/signature", std::string(reinterpret_cast<const char*>(signature->data()), signature->size()));
  const auto folder = (dir / "verify").string();
  const std::string command = fmt::format(
      "openssl pkeyutl -verify -pubin -keyform DER -inkey {0}/key.der -rawin -in {0}/message -sigfile {0}/signature "
      ">/dev/null 2>&1",
      folder);
  return std::system(command.c_str()) == 0;
}

}  // namespace dravik::tests

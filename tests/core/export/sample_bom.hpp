/*
 * Builds sample manifests for the tests that write, read back and compare them. The full rows fill
 * their members with values that are easy to lose on the way, such as very large integers and
 * characters that need escaping, while the rows with only a name leave the optional members
 * absent. full_bom puts both kinds side by side, so one round trip covers present and absent
 * members.
 */
#pragma once

// A manifest with every member present somewhere, shared by the golden tests.

#include <limits>
#include <string>

#include "core/export/bill_of_materials.hpp"

namespace dravik::tests {

// Rows with only a file name (the other members at their defaults).
inline core::export_::ModEntry mod_named(std::string filename) {
  core::export_::ModEntry m;
  m.filename = std::move(filename);
  return m;
}
inline core::export_::PackEntry pack_named(std::string filename) {
  core::export_::PackEntry p;
  p.filename = std::move(filename);
  return p;
}

inline core::export_::ModEntry full_mod() {
  core::export_::ModEntry m;
  m.id = "AANobbMI";
  m.slug = "sodium";
  m.project_url = "https://modrinth.com/mod/sodium";
  m.filename = "sodium-0.6.jar";
  m.sha1 = "0123";
  m.sha256 = "4567";
  // 18446744073709551615 is beyond what a double holds exactly, so a reader that goes through
  // floating point changes it and fails the round trip.
  m.murmur3 = std::numeric_limits<std::uint64_t>::max();
  m.origin = "modrinth";
  m.download_url = "https://cdn.example.invalid/sodium.jar";
  // Too large for 32 bits, so a narrowed size would show up as a difference.
  m.file_size = 1099511627776;  // 2^40
  m.side = core::export_::ModSide::client;
  m.title = "Sodium";
  // Mixes a tab, a two-byte letter, quotes, a control byte, a newline and a backslash. JSON must
  // escape all of these but the letter, and the slash may stay bare.
  m.description = "Fast\trendering \xC3\xA9/ \"q\" \x01\n\\";
  m.icon_url = "https://example.invalid/icon.png";
  m.author = "jelly";
  m.compatible = false;
  m.warning_message = "Not verified";
  m.version = "0.6.0";
  m.enabled = false;
  return m;
}

inline core::export_::PackEntry full_pack() {
  core::export_::PackEntry p;
  p.id = "p1";
  p.slug = "complementary";
  p.project_url = "https://example.invalid/p";
  p.filename = "Complementary.zip";
  p.sha1 = "ff";
  p.murmur3 = 7;
  p.origin = "modrinth";
  p.download_url = "https://example.invalid/p.zip";
  p.file_size = 100;
  p.title = "Complementary";
  p.icon_url = "https://example.invalid/i.png";
  p.author = "Emin";
  p.description = "Shaders";
  p.version = "r5";
  // The largest unsigned 32-bit value; read as a signed 32-bit number it would turn into -1.
  p.pack_format = 4294967295u;
  p.server_enforced = false;
  p.sanitized = true;
  return p;
}

inline core::export_::BillOfMaterials full_bom() {
  core::export_::BillOfMaterials bom;
  // A negative version has to survive the round trip unchanged, so it must not be clamped or
  // replaced by a default.
  bom.schema_version = -1;
  bom.minecraft_version = "1.21.1";
  bom.mod_loader = core::export_::ModLoaderInfo{"fabric", "0.16.9", "https://example.invalid/loader.jar"};
  bom.mods.push_back(full_mod());
  // The snapshot test expects a mod count of 2 from this manifest, so adding or dropping a row
  // here changes its result.
  bom.mods.push_back(mod_named("extra.jar"));
  bom.configs.push_back(core::export_::ConfigFileEntry{"config/a.toml", "aa", 12, "https://example.invalid/a"});
  // Size zero and no address: the zero must come back as zero and the address as absent, not as
  // empty text.
  bom.configs.push_back(core::export_::ConfigFileEntry{"b.json", "bb", 0, std::nullopt});
  bom.shaderpacks.push_back(full_pack());
  bom.resourcepacks.push_back(pack_named("pack.zip"));
  bom.server_title = "Test Server";
  bom.branding = core::export_::ServerBranding{"11", "22", "https://example.invalid/icon", "https://example.invalid/banner", true};
  // The share code test expects the signature, the key and the two branding digests to be dropped.
  // They have to be set here, or that loss could not be seen.
  bom.signature = "ab";
  bom.server_public_key = "cd";
  return bom;
}

}  // namespace dravik::tests

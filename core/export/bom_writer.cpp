/*
 * Builds the JSON forms of the manifest and its records. bom_to_ordered_json assembles the whole
 * tree from the helpers for mods, packs, configs and branding, and the pretty and compact writers
 * only format that tree. ordered_json keeps members in the order they are first assigned, so the
 * order of statements in these functions is the order in the output. Mod rows can also be built as
 * plain nlohmann::json, which sorts its keys.
 */
#include "core/export/bom_writer.hpp"

#include "core/json/writer.hpp"

namespace dravik::core::export_ {
namespace {

// Creates the key only when there is a value, because merely indexing a JSON object with a new key
// would add a null member. A present but empty string or a present `false` is still written.
template <class J, class T>
void put_present(J& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// J picks the member order: ordered_json for the manifest, plain json for replies. Sharing one
// body keeps both forms to the same set of members. A new field also needs a call at the same
// position in deserialize_mod_entry.
template <class J>
J mod_object(const ModEntry& e) {
  J o = J::object();
  put_present(o, "id", e.id);
  put_present(o, "slug", e.slug);
  put_present(o, "projectUrl", e.project_url);
  o["filename"] = e.filename;
  put_present(o, "sha1", e.sha1);
  put_present(o, "sha256", e.sha256);
  o["murmur3"] = e.murmur3;
  put_present(o, "origin", e.origin);
  put_present(o, "downloadUrl", e.download_url);
  o["fileSize"] = e.file_size;
  // Copied into a std::string so that the JSON value owns its text.
  o["side"] = std::string(mod_side_name(e.side));
  put_present(o, "title", e.title);
  put_present(o, "description", e.description);
  put_present(o, "iconUrl", e.icon_url);
  put_present(o, "author", e.author);
  o["compatible"] = e.compatible;
  put_present(o, "warningMessage", e.warning_message);
  put_present(o, "version", e.version);
  o["enabled"] = e.enabled;
  return o;
}

nlohmann::ordered_json pack_object(const PackEntry& e) {
  auto o = nlohmann::ordered_json::object();
  put_present(o, "id", e.id);
  put_present(o, "slug", e.slug);
  put_present(o, "projectUrl", e.project_url);
  o["filename"] = e.filename;
  put_present(o, "sha1", e.sha1);
  o["murmur3"] = e.murmur3;
  put_present(o, "origin", e.origin);
  put_present(o, "downloadUrl", e.download_url);
  o["fileSize"] = e.file_size;
  put_present(o, "title", e.title);
  put_present(o, "iconUrl", e.icon_url);
  put_present(o, "author", e.author);
  put_present(o, "description", e.description);
  put_present(o, "version", e.version);
  // This and the next two are optional number and flags: an unset `sanitized` is left out, while
  // one set to false is written as false.
  put_present(o, "packFormat", e.pack_format);
  put_present(o, "serverEnforced", e.server_enforced);
  put_present(o, "sanitized", e.sanitized);
  return o;
}

nlohmann::ordered_json config_object(const ConfigFileEntry& e) {
  auto o = nlohmann::ordered_json::object();
  o["path"] = e.path;
  o["sha1"] = e.sha1;
  o["fileSize"] = e.file_size;
  put_present(o, "downloadUrl", e.download_url);
  return o;
}

nlohmann::ordered_json branding_object(const ServerBranding& b) {
  auto o = nlohmann::ordered_json::object();
  put_present(o, "iconSha1", b.icon_sha1);
  put_present(o, "bannerSha1", b.banner_sha1);
  put_present(o, "iconUrl", b.icon_url);
  put_present(o, "bannerUrl", b.banner_url);
  o["bannerIsAnimated"] = b.banner_is_animated;
  return o;
}

// An empty vector gives `[]`, so the four lists of a manifest are written even when they have no
// rows. Row order is kept.
template <class T, class Convert>
nlohmann::ordered_json array_of(const std::vector<T>& rows, Convert convert) {
  auto array = nlohmann::ordered_json::array();
  for (const T& row : rows) array.push_back(convert(row));
  return array;
}

}  // namespace

nlohmann::ordered_json bom_to_ordered_json(const BillOfMaterials& bom) {
  auto o = nlohmann::ordered_json::object();
  o["schemaVersion"] = bom.schema_version;
  o["minecraftVersion"] = bom.minecraft_version;
  // An absent loader or branding leaves the whole member out, as put_present does for plain
  // values; these two need their own test because their records must be converted first.
  if (bom.mod_loader) o["modLoader"] = model::write_mod_loader_info(*bom.mod_loader);
  o["mods"] = array_of(bom.mods, mod_object<nlohmann::ordered_json>);
  o["configs"] = array_of(bom.configs, config_object);
  o["shaderpacks"] = array_of(bom.shaderpacks, pack_object);
  o["resourcepacks"] = array_of(bom.resourcepacks, pack_object);
  put_present(o, "serverTitle", bom.server_title);
  if (bom.branding) o["branding"] = branding_object(*bom.branding);
  // Both signing members are written when set; canonical_bom_json clears them on a copy before it
  // calls this function.
  put_present(o, "signature", bom.signature);
  put_present(o, "serverPublicKey", bom.server_public_key);
  return o;
}

std::string write_bom_pretty(const BillOfMaterials& bom) { return json::to_pretty(bom_to_ordered_json(bom)); }

std::string write_bom_compact(const BillOfMaterials& bom) { return json::to_compact(bom_to_ordered_json(bom)); }

nlohmann::json mod_entry_to_json(const ModEntry& entry) { return mod_object<nlohmann::json>(entry); }

nlohmann::json serialize_mod_side(ModSide side) { return std::string(mod_side_name(side)); }

// Building a plain nlohmann::json from the result puts the members in key order, whatever order
// they were written in.
nlohmann::json mod_loader_info_to_json(const ModLoaderInfo& info) { return nlohmann::json(model::write_mod_loader_info(info)); }

}  // namespace dravik::core::export_

/*
 * Turns JSON into the manifest and its records, reporting the first failure as an error value
 * instead of throwing. parse_bom_json starts from text and hands the root node to
 * deserialize_bill_of_materials, which passes nested values on to the record readers. Each record
 * reader fills a fresh local struct through an ObjectReader from record_reader and gives it out
 * through finish. The member calls follow the struct's declaration order, which the array form of
 * a record relies on.
 */
#include "core/export/bom_reader.hpp"

#include "core/json/strict_reader.hpp"

namespace dravik::core::export_ {
namespace {

// One table serves both a side read on its own and the "side" member of a mod, so a new ModSide
// value needs its name added here as well as in mod_side_name.
constexpr auto kModSides =
    json::variants<ModSide>({{"both", ModSide::both}, {"client", ModSide::client}, {"server", ModSide::server}});

// Optional members take "absent" when missing from an object and when left
// off the end of the array form, and null reads as absent.
template <class T>
void absent_unless_given(json::ObjectReader& reader, std::string_view name, std::optional<T>& out) {
  // Clearing first means that a value already in `out` cannot survive when the member is missing
  // and the callback has nothing to read.
  out.reset();
  // Presence::Defaulted is what makes a missing member acceptable; the two-argument read into an
  // optional handles null.
  reader.custom(name, [&out](const json::Node& value) { return json::read(value, out); },
                json::Presence::Defaulted);
}

// Holds the policy shared by all records: unknown members are skipped and both the object and the
// array form are accepted. `name` is the struct name that error messages show, so it should stay
// equal to the type's name.
json::ObjectReader record_reader(std::string_view name, const json::Node& node) {
  return json::ObjectReader{name, node, json::Unknown::Skip, json::Form::ObjectOrArray};
}

}  // namespace

json::Result<ModSide> deserialize_mod_side(const json::Node& node) { return kModSides(node); }

json::Result<ModLoaderInfo> deserialize_mod_loader_info(const json::Node& node) {
  ModLoaderInfo info;
  auto reader = record_reader("ModLoaderInfo", node);
  // A loader must name its type; the version and the jar address may be left out.
  reader.required("type", info.type);
  reader.defaulted("version", info.version);
  absent_unless_given(reader, "loaderJarUrl", info.loader_jar_url);
  return reader.finish(info);
}

json::Result<std::optional<ModLoaderInfo>> deserialize_opt_mod_loader_info(const json::Node& node) {
  std::optional<ModLoaderInfo> loader;
  // The three-argument read deals with null itself and calls the record reader for any other
  // value. Its error is moved on unchanged, so the caller sees the record reader's own message.
  if (auto status = json::read(node, loader, deserialize_mod_loader_info); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return loader;
}

// Members are matched by name in the object form but by position in the array form. There the
// first four elements are id, slug, projectUrl and filename, so moving a call or inserting one in
// the middle changes what existing arrays mean. An array for a mod without an id therefore starts
// with null.
json::Result<ModEntry> deserialize_mod_entry(const json::Node& node) {
  ModEntry e;
  auto reader = record_reader("ModEntry", node);
  absent_unless_given(reader, "id", e.id);
  absent_unless_given(reader, "slug", e.slug);
  absent_unless_given(reader, "projectUrl", e.project_url);
  reader.required("filename", e.filename);
  absent_unless_given(reader, "sha1", e.sha1);
  absent_unless_given(reader, "sha256", e.sha256);
  reader.defaulted("murmur3", e.murmur3);
  absent_unless_given(reader, "origin", e.origin);
  absent_unless_given(reader, "downloadUrl", e.download_url);
  reader.defaulted("fileSize", e.file_size);
  // The variant table is passed along because an enum has no reader of its own; a name outside the
  // table is an error, not a fallback to `both`.
  reader.defaulted("side", e.side, kModSides);
  absent_unless_given(reader, "title", e.title);
  absent_unless_given(reader, "description", e.description);
  absent_unless_given(reader, "iconUrl", e.icon_url);
  absent_unless_given(reader, "author", e.author);
  reader.defaulted("compatible", e.compatible);
  absent_unless_given(reader, "warningMessage", e.warning_message);
  absent_unless_given(reader, "version", e.version);
  reader.defaulted("enabled", e.enabled);
  return reader.finish(e);
}

// Shader packs and resource packs share this reader. Its order differs from that of a mod: there
// is no sha256 or side, and description comes after author, so the two array forms are not
// interchangeable.
json::Result<PackEntry> deserialize_pack_entry(const json::Node& node) {
  PackEntry e;
  auto reader = record_reader("PackEntry", node);
  absent_unless_given(reader, "id", e.id);
  absent_unless_given(reader, "slug", e.slug);
  absent_unless_given(reader, "projectUrl", e.project_url);
  reader.required("filename", e.filename);
  absent_unless_given(reader, "sha1", e.sha1);
  reader.defaulted("murmur3", e.murmur3);
  absent_unless_given(reader, "origin", e.origin);
  absent_unless_given(reader, "downloadUrl", e.download_url);
  reader.defaulted("fileSize", e.file_size);
  absent_unless_given(reader, "title", e.title);
  absent_unless_given(reader, "iconUrl", e.icon_url);
  absent_unless_given(reader, "author", e.author);
  absent_unless_given(reader, "description", e.description);
  absent_unless_given(reader, "version", e.version);
  absent_unless_given(reader, "packFormat", e.pack_format);
  absent_unless_given(reader, "serverEnforced", e.server_enforced);
  absent_unless_given(reader, "sanitized", e.sanitized);
  return reader.finish(e);
}

json::Result<ConfigFileEntry> deserialize_config_file_entry(const json::Node& node) {
  ConfigFileEntry e;
  auto reader = record_reader("ConfigFileEntry", node);
  reader.required("path", e.path);
  reader.required("sha1", e.sha1);
  // The size is required here, whereas mods and packs may omit theirs.
  reader.required("fileSize", e.file_size);
  absent_unless_given(reader, "downloadUrl", e.download_url);
  return reader.finish(e);
}

json::Result<ServerBranding> deserialize_server_branding(const json::Node& node) {
  ServerBranding b;
  auto reader = record_reader("ServerBranding", node);
  absent_unless_given(reader, "iconSha1", b.icon_sha1);
  absent_unless_given(reader, "bannerSha1", b.banner_sha1);
  absent_unless_given(reader, "iconUrl", b.icon_url);
  absent_unless_given(reader, "bannerUrl", b.banner_url);
  reader.defaulted("bannerIsAnimated", b.banner_is_animated);
  return reader.finish(b);
}

json::Result<BillOfMaterials> deserialize_bill_of_materials(const json::Node& node) {
  BillOfMaterials bom;
  auto reader = record_reader("BillOfMaterials", node);
  reader.defaulted("schemaVersion", bom.schema_version);
  reader.required("minecraftVersion", bom.minecraft_version);
  // absent_unless_given reads plain values only, so an optional nested record needs its own
  // callback that names the record reader. A missing or null "modLoader" leaves the optional
  // empty, while a malformed one fails the whole manifest.
  reader.custom(
      "modLoader",
      [&bom](const json::Node& value) { return json::read(value, bom.mod_loader, deserialize_mod_loader_info); },
      json::Presence::Defaulted);
  // Each list takes the reader for its elements, and a list that is missing is not an error.
  reader.defaulted("mods", bom.mods, deserialize_mod_entry);
  reader.defaulted("configs", bom.configs, deserialize_config_file_entry);
  reader.defaulted("shaderpacks", bom.shaderpacks, deserialize_pack_entry);
  reader.defaulted("resourcepacks", bom.resourcepacks, deserialize_pack_entry);
  absent_unless_given(reader, "serverTitle", bom.server_title);
  reader.custom(
      "branding",
      [&bom](const json::Node& value) { return json::read(value, bom.branding, deserialize_server_branding); },
      json::Presence::Defaulted);
  absent_unless_given(reader, "signature", bom.signature);
  absent_unless_given(reader, "serverPublicKey", bom.server_public_key);
  return reader.finish(bom);
}

json::Result<BillOfMaterials> parse_bom_json(std::string_view text) {
  return json::read_text(text, deserialize_bill_of_materials);
}

}  // namespace dravik::core::export_

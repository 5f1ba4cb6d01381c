/*
 * Converts the update manifest between JSON text and its record. Reading nests: read_text hands
 * the document to read_manifest_node, which passes read_platform_artifact for the values under
 * "platforms". manifest_json goes the other way, using the same key names.
 */
#include "server/updater/update_manifest.hpp"

namespace dravik::server::updater {
namespace {

core::json::Result<PlatformArtifact> read_platform_artifact(const core::json::Node& node) {
  PlatformArtifact artifact;
  core::json::ObjectReader reader{"PlatformArtifact", node};
  reader.required("url", artifact.url);
  reader.required("sha256", artifact.sha256);
  reader.required("binName", artifact.bin_name);
  // The results of the single reads are not looked at; success or failure leaves the function
  // through finish.
  return reader.finish(artifact);
}

core::json::Result<ServerUpdateManifest> read_manifest_node(const core::json::Node& node) {
  ServerUpdateManifest manifest;
  core::json::ObjectReader reader{"ServerUpdateManifest", node};
  reader.required("version", manifest.version);
  reader.required("releaseDate", manifest.release_date);
  // The one field that may be missing; manifest_json then writes null for it.
  reader.optional("notes", manifest.notes);
  reader.required("platforms", manifest.platforms, read_platform_artifact);
  return reader.finish(manifest);
}

}  // namespace

core::json::Result<ServerUpdateManifest> read_update_manifest(std::string_view text) {
  return core::json::read_text(text, read_manifest_node);
}

nlohmann::ordered_json manifest_json(const ServerUpdateManifest& manifest) {
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so the platforms come out in the map's sorted key
  // order and the fields in the order written here.
  for (const auto& [key, artifact] : manifest.platforms) {
    platforms[key] = nlohmann::ordered_json{
        {"url", artifact.url}, {"sha256", artifact.sha256}, {"binName", artifact.bin_name}};
  }
  return nlohmann::ordered_json{
      {"version", manifest.version},
      {"releaseDate", manifest.release_date},
      {"notes", manifest.notes ? nlohmann::ordered_json(*manifest.notes) : nlohmann::ordered_json()},
      {"platforms", std::move(platforms)},
  };
}

}  // namespace dravik::server::updater

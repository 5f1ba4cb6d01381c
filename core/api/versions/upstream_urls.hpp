#pragma once

#include <string_view>

// Where the game's and the loaders' public metadata and files live. Every
// address is HTTPS on a trusted download host.
namespace dravik::core::api::versions {

inline constexpr std::string_view kMojangManifestUrl =
    "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
inline constexpr std::string_view kFabricMetaBase = "https://meta.fabricmc.net/v2";
inline constexpr std::string_view kQuiltMetaBase = "https://meta.quiltmc.org/v3";
inline constexpr std::string_view kForgeMavenBase = "https://maven.minecraftforge.net/net/minecraftforge/forge/";
inline constexpr std::string_view kNeoForgeMavenBase =
    "https://maven.neoforged.net/releases/net/neoforged/neoforge/";
inline constexpr std::string_view kForgePromotionsUrl =
    "https://files.minecraftforge.net/net/minecraftforge/forge/promotions_slim.json";
inline constexpr std::string_view kNeoForgeMetadataUrl =
    "https://maven.neoforged.net/releases/net/neoforged/neoforge/maven-metadata.xml";

}  // namespace dravik::core::api::versions

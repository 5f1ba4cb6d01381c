#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::metadata {

// The metadata format a mod jar declared itself in.
enum class ModJarLoader { Forge, NeoForge, Fabric };

// "forge", "neoforge", "fabric".
std::string_view loader_name(ModJarLoader loader);

// Who a mod jar says it is.
struct ModMetadata {
  std::string id;  // never blank
  std::string name;
  std::string version;
  std::string description;
  std::string authors;      // joined with ", "
  std::string environment;  // "*", "both", "client", "server" or a Fabric file's own text
  std::optional<std::string> icon{};  // "data:<type>;base64,<bytes>"
  ModJarLoader loader = ModJarLoader::Forge;
};

// The error of the jar and pack metadata readers; callers treat any of them as
// "cannot tell what this is".
struct ModMetadataError {
  enum class Kind { Io, Zip, Unrecognized, Invalid };

  Kind kind = Kind::Io;
  std::string message;
  // Zip only: the file is no ZIP archive at all (no end record), not a damaged one.
  bool not_zip = false;

  static ModMetadataError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ModMetadataError zip(std::string message) { return {Kind::Zip, std::move(message)}; }
  static ModMetadataError unrecognized(std::string message) { return {Kind::Unrecognized, std::move(message)}; }
  static ModMetadataError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
};

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace dravik::core::metadata

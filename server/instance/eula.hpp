#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

inline constexpr std::string_view kEulaFileText =
    "#By changing the settings below to TRUE you are indicating your agreement to our EULA "
    "(https://aka.ms/MinecraftEULA).\n"
    "eula=true\n";

// True when a line, trimmed, starts with "eula=" and its trimmed rest is
// "true" in any ASCII case.
bool eula_text_accepts(std::string_view text);

// Reads the instance's server/eula.txt; a missing file is false, an
// unreadable one is false with a warning.
bool is_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id);

// Writes server/eula.txt (atomically, creating the server folder).
std::expected<void, core::model::InstanceError> write_eula_accepted(InstanceManager& manager, const std::string& id);

}  // namespace dravik::server::instance

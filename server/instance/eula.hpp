#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/instance_error.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

inline constexpr std::string_view kEulaFileName = "eula.txt";
inline constexpr std::string_view kEulaFileText =
    "#By changing the settings below to TRUE you are indicating your agreement to our EULA "
    "(https://aka.ms/MinecraftEULA).\n"
    "eula=true\n";

// True when a line, trimmed, starts with "eula=" and its trimmed rest is
// "true" in any ASCII case.
bool eula_text_accepts(std::string_view text);

// Reads the instance's server/eula.txt, never through a link: a missing
// file is false; a link, a FIFO or a folder in its place is an error
// (ELOOP, errc::invalid_argument, errc::is_a_directory).
std::expected<bool, TextFileError> read_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id);

// The same, with an unreadable file false and a warning.
bool is_eula_accepted(const std::filesystem::path& instances_dir, std::string_view id);

// Writes server/eula.txt (atomically, creating the server folder).
std::expected<void, core::model::InstanceError> write_eula_accepted(InstanceManager& manager, const std::string& id);

}  // namespace dravik::server::instance

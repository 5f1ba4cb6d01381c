#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::core::model {

// An install runs in a folder the panel makes beside the server folder it
// installs into, named "." + that folder's name + ".installing-" and six
// letters or digits (mkdtemp's). An instance's server folder is "server", so
// its installs run in ".server.installing-XXXXXX" in the instance folder:
// nothing there is the game's or a user's, and a folder of that name is
// never part of the instance, only what an install killed midway left.
inline constexpr std::string_view kInstallStagingMark = ".installing-";
inline constexpr std::size_t kInstallStagingRandomLength = 6;
inline constexpr std::string_view kInstanceServerFolderName = "server";

// ".<server folder name>.installing-": the name before the random part.
std::string install_staging_prefix(std::string_view server_folder_name);

// Whether `name` is one an install into `server_folder_name` gives its folder.
bool is_install_staging_name(std::string_view name, std::string_view server_folder_name);

// Whether `name`, at the top of an instance folder, is an install's folder.
bool is_instance_install_staging_name(std::string_view name);

// An earlier panel put the folder inside a server folder on a mount of its
// own: ".dravik-install-" and six letters or digits.
inline constexpr std::string_view kLegacyInstallStagingPrefix = ".dravik-install-";
bool is_legacy_install_staging_name(std::string_view name);

}  // namespace dravik::core::model

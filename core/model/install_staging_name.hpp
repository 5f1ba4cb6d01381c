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

// What a killed install left is first renamed in one step to
// "." + the server folder's name + ".removing-" and the same six letters or
// digits, then removed in the background: under that name no install can
// hold it, and a removal stopped by a shutdown is taken up again later.
inline constexpr std::string_view kInstallLeftoverMark = ".removing-";

// ".<server folder name>.installing-": the name before the random part.
std::string install_staging_prefix(std::string_view server_folder_name);
// ".<server folder name>.removing-": the same for a folder set aside.
std::string install_leftover_prefix(std::string_view server_folder_name);

// Whether `name` is one an install into `server_folder_name` gives its folder.
bool is_install_staging_name(std::string_view name, std::string_view server_folder_name);
// Whether `name` is such a folder set aside for removal.
bool is_install_leftover_name(std::string_view name, std::string_view server_folder_name);

// Whether `name`, at the top of an instance folder, is an install's folder
// or one set aside for removal: never part of the instance.
bool is_instance_install_staging_name(std::string_view name);

}  // namespace dravik::core::model

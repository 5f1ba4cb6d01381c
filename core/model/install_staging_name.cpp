/*
 * Builds and recognises the names of install folders and of those set aside for removal. The tests
 * call the same prefix functions that build the names, so a changed mark applies to both.
 */
#include "core/model/install_staging_name.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dravik::core::model {
namespace {

// The length must match exactly: "a1B2c3" passes, a seventh character fails.
bool is_random_part(std::string_view text) {
  return text.size() == kInstallStagingRandomLength && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool is_prefixed_name(std::string_view name, std::string_view prefix) {
  // starts_with runs first, so substr never gets an offset past the end, which would throw.
  return name.starts_with(prefix) && is_random_part(name.substr(prefix.size()));
}

}  // namespace

std::string install_staging_prefix(std::string_view server_folder_name) {
  return fmt::format(".{}{}", server_folder_name, kInstallStagingMark);
}

std::string install_leftover_prefix(std::string_view server_folder_name) {
  return fmt::format(".{}{}", server_folder_name, kInstallLeftoverMark);
}

bool is_install_staging_name(std::string_view name, std::string_view server_folder_name) {
  // An empty folder name is refused; it would otherwise accept names beginning with
  // "..installing-".
  return !server_folder_name.empty() && is_prefixed_name(name, install_staging_prefix(server_folder_name));
}

bool is_install_leftover_name(std::string_view name, std::string_view server_folder_name) {
  return !server_folder_name.empty() && is_prefixed_name(name, install_leftover_prefix(server_folder_name));
}

bool is_instance_install_staging_name(std::string_view name) {
  return is_install_staging_name(name, kInstanceServerFolderName) ||
         is_install_leftover_name(name, kInstanceServerFolderName);
}

}  // namespace dravik::core::model

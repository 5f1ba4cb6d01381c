/*
 * Makes random ids and turns an id into a folder path, with is_valid_instance_id as the gate:
 * instance_folder joins no path until the id has passed it.
 */
#include "core/model/instance_id.hpp"

#include <algorithm>

#include "core/util/uuid.hpp"

namespace dravik::core::model {
namespace {

constexpr std::size_t kShortIdLength = 8;

// Dots and slashes are left out, so no accepted id can be ".." or reach outside the instances
// folder.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_valid_instance_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxInstanceIdLength && std::ranges::all_of(id, is_id_char);
}

std::string new_instance_id() {
  std::string simple = util::uuid_v4();
  std::erase(simple, '-');
  return simple.substr(0, kShortIdLength);
}

std::string new_clone_instance_id() { return util::uuid_v4(); }

std::optional<std::filesystem::path> instance_folder(const std::filesystem::path& instances_dir,
                                                     std::string_view id) {
  if (!is_valid_instance_id(id)) return std::nullopt;
  return instances_dir / std::string(id);
}

}  // namespace dravik::core::model

/*
 * Turns a mod side into its lower-case name by using the enum's number as an index.
 */
#include "core/export/bill_of_materials.hpp"

#include <array>

namespace dravik::core::export_ {

std::string_view mod_side_name(ModSide side) {
  // The order must match the enum's values, and a new side needs its name here.
  static constexpr std::array<std::string_view, 3> kNames = {"both", "client", "server"};
  return kNames[static_cast<std::size_t>(side)];
}

}  // namespace dravik::core::export_

/*
 * Draws ids for import folders and checks text against the same 8-4-4-4-12 shape.
 */
#include "server/services/import/import_staging.hpp"

#include "core/util/uuid.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kUuidShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string draw_import_id() { return core::util::uuid_v4(); }

bool is_import_id(std::string_view text) {
  // Checked first, so the loop can index both texts by the same i; empty text fails here.
  if (text.size() != kUuidShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kUuidShape[i] == '-' ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

}  // namespace dravik::server::services

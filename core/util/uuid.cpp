#include "core/util/uuid.hpp"

#include <uuid/uuid.h>

namespace dravik::core::util {
namespace {

constexpr std::size_t kUuidTextLength = 36;

}  // namespace

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[kUuidTextLength + 1];
  uuid_unparse_lower(id, text);
  return std::string(text, kUuidTextLength);
}

}  // namespace dravik::core::util

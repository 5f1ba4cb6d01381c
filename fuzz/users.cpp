// users.json: both layouts are read without crashing, and profiles read back
// from their own text are the same profiles.

#include "fuzz/fuzz_check.hpp"
#include "server/auth/user_file.hpp"

namespace auth = dravik::server::auth;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto users = auth::parse_users_file(dravik::fuzz::as_text(data, size));
  if (!users) return 0;
  auto again = auth::parse_users_file(auth::users_file_text(users->profiles));
  check(again.has_value() && again->profiles == users->profiles && again->converted_legacy == 0,
        "users.json reads back its own text");
  return 0;
}

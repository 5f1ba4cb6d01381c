// CurseForge answers: list answers always give a list, single records and
// fingerprint matches a record or a Decode/404 error, never a crash.

#include "core/api/curseforge/answers.hpp"
#include "fuzz/fuzz_check.hpp"

namespace curseforge = dravik::core::api::curseforge;
using dravik::core::api::PlatformApiError;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = dravik::fuzz::as_text(data, size);
  (void)curseforge::read_mod_list(body);
  (void)curseforge::read_file_list(body);
  if (auto mod = curseforge::read_mod_answer(body, "missing"); !mod) {
    check(mod.error().kind != PlatformApiError::Kind::Transport, "a record fails only as Decode or Status");
  }
  if (auto file = curseforge::read_file_answer(body, "missing"); !file) {
    check(file.error().kind != PlatformApiError::Kind::Transport, "a record fails only as Decode or Status");
  }
  if (auto files = curseforge::read_fingerprint_matches(body); !files) {
    check(files.error().kind == PlatformApiError::Kind::Decode, "matches fail only as Decode");
  }
  return 0;
}

// The revocations file: read without crashing; its written form is stable
// (equal states give equal files).

#include "fuzz/fuzz_check.hpp"
#include "server/auth/revocation_file.hpp"

namespace auth = dravik::server::auth;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto revocations = auth::parse_revocations(dravik::fuzz::as_text(data, size));
  if (!revocations) return 0;
  const std::string text = auth::revocations_text(*revocations);
  auto again = auth::parse_revocations(text);
  check(again.has_value() && auth::revocations_text(*again) == text, "the revocations file reads back its own text");
  return 0;
}

// Java selection's readers: the major a game version needs is always 8, 17
// or 21; a JVM folder name's version key never fails.

#include "fuzz/fuzz_check.hpp"
#include "server/installer/java_version.hpp"

namespace installer = dravik::server::installer;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  const auto major = installer::required_java_major(text);
  check(major == 8 || major == 17 || major == 21, "8, 17 or 21");
  const auto key = installer::jvm_version_key(text);
  check(key.major >= 0 && key.second >= 0, "digit runs are not negative");
  return 0;
}

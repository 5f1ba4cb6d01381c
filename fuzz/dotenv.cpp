// .env text: read without crashing; every assignment has a name.

#include "fuzz/fuzz_check.hpp"
#include "server/startup/dotenv.hpp"

namespace startup = dravik::server::startup;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [name, value] : startup::parse_dotenv(dravik::fuzz::as_text(data, size))) {
    check(!name.empty(), "an assignment has a name");
    check(name.find('=') == std::string::npos, "a name holds no '='");
  }
  return 0;
}

// The crash fix body: the reader never crashes on any bytes, and every
// action the writer emits (from a body the reader took, or built from the
// input's own bytes) reads back to the same action.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/services/crash_analyzer/crash_action_json.hpp"

namespace crash = dravik::server::services::crash_analyzer;
namespace json = dravik::core::json;
using dravik::fuzz::check;
using dravik::fuzz::take_line;

namespace {

void check_round_trip(const crash::CrashFixRequest& request) {
  nlohmann::ordered_json written = nlohmann::ordered_json::object();
  written["action"] = crash::crash_action_to_json(request.action);
  written["autoRestart"] = request.auto_restart;
  auto again = json::read_text(written.dump(), crash::read_crash_fix_request);
  check(again.has_value(), "a written fix request reads");
  check(again && *again == request, "a written fix request reads back equal");
}

// The input's lines as the fields of one action of the kind its first byte
// picks; integers from the next bytes.
crash::CrashRemediationAction action_from(std::string_view input) {
  const unsigned kind = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 9;
  std::string_view rest = input.empty() ? input : input.substr(1);
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < 4 && i < rest.size(); ++i) number = number << 8 | static_cast<unsigned char>(rest[i]);
  const auto text = [&rest] { return std::string(take_line(rest)); };
  switch (kind) {
    case 0: return crash::InstallMissingMod{text(), text(), text(), text(), text(), text()};
    case 1: return crash::UpdateMod{text(), text(), text(), text(), text()};
    case 2: return crash::DisableMod{text(), text()};
    case 3: return crash::RemoveDuplicateMod{text(), text()};
    case 4: return crash::AdjustMemory{number, ~number};
    case 5: return crash::ResetConfigFile{text(), text()};
    case 6: return crash::ChangeJavaVersion{static_cast<std::int32_t>(number)};
    case 7: return crash::AcceptEula{};
    default: return crash::OpenHelpUrl{text(), text()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::as_text(data, size);
  if (auto request = json::read_text(input, crash::read_crash_fix_request)) check_round_trip(*request);
  (void)json::read_text(input, crash::read_crash_action);
  // Text fields built from raw bytes may not be UTF-8; the writer then has
  // nothing JSON can carry, so only valid text is checked.
  const crash::CrashFixRequest built{action_from(input), size % 2 == 1};
  try {
    (void)nlohmann::ordered_json(crash::crash_action_to_json(built.action)).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  }
  check_round_trip(built);
  return 0;
}

// The engine's server.properties: any text in as the file, the engine's
// settings written with a fixed seed and port into a scratch folder. The
// game (Java's rules) then reads exactly that port, 127.0.0.1 and the seed,
// or the write is refused and the file keeps its bytes. A UTF-8 file the
// game can load is never refused. The same bytes planted as the record of a
// kept live file are restored or refused, never written outside the
// instance.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/model/java_properties.hpp"
#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_folder.hpp"
#include "server/process/properties_locks.hpp"
#include "server/services/preview/engine_properties.hpp"

namespace fs = std::filesystem;
namespace model = dravik::core::model;
namespace preview = dravik::server::services::preview;
using dravik::fuzz::check;

namespace {

constexpr std::string_view kSeed = "8675309";
constexpr std::uint16_t kPort = 34567;

// A folder on a memory file system where there is one: every write is flushed.
const fs::path& scratch() {
  static const dravik::fuzz::ScratchFolder folder(
      "dravik-fuzz-engine-", fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  return folder.path();
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "the scratch file is written");
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void engine_settings(std::string_view text, dravik::server::process::PropertiesLocks& locks) {
  const fs::path path = scratch() / "server.properties";
  put(path, text);
  const auto written = preview::write_engine_properties(locks, path, kSeed, kPort);
  const std::string after = get(path);
  if (!written) {
    check(!written.error().empty(), "a refusal says why");
    check(after == text, "a refused file keeps its bytes");
    const bool loadable = dravik::core::text::is_valid_utf8(text) && model::load_java_properties(text).has_value();
    check(!loadable, "a UTF-8 file the game can load is written");
    return;
  }
  const auto seen = model::load_java_properties(after);
  check(seen.has_value(), "the game loads the written file");
  const auto value = [&](std::string_view key) -> std::string {
    const auto found = seen->find(key);
    return found == seen->end() ? std::string("<none>") : found->second;
  };
  check(value("server-port") == std::to_string(kPort), "the game reads the engine's port");
  check(value("server-ip") == "127.0.0.1", "the game reads the loopback address");
  check(value("level-seed") == kSeed, "the game reads the seed");
}

void planted_record(std::string_view bytes, dravik::server::process::PropertiesLocks& locks) {
  const fs::path instance = scratch() / "instance";
  fs::remove_all(instance);
  put(instance / "server" / "server.properties", "motd=live\n");
  put(instance / "server.properties", "motd=top\n");
  put(instance / ".cache" / "live-properties.stash", bytes);
  const auto restored = preview::restore_live_properties(locks, instance);
  const bool record_left = fs::exists(instance / ".cache" / "live-properties.stash");
  if (!restored) {
    check(record_left, "a refused record stays");
    check(get(instance / "server" / "server.properties") == "motd=live\n", "a refused record restores nothing");
    check(get(instance / "server.properties") == "motd=top\n", "a refused record restores nothing");
  } else {
    check(!record_left, "a restored record is removed");
  }
  // Nothing but the instance's own entries, and no temporary left behind.
  for (const auto& entry : fs::directory_iterator(scratch())) {
    const auto name = entry.path().filename().string();
    check(name == "instance" || name == "server.properties", "nothing is written beside the instance");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dravik::server::process::PropertiesLocks locks;
  const std::string_view text = dravik::fuzz::as_text(data, size);
  engine_settings(text, locks);
  planted_record(text, locks);
  return 0;
}

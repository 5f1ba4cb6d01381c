// A Modrinth install of a jar by address (download into .incoming, the
// published SHA-512 checked, hashed, read, recorded in a signed bom.json and
// renamed into mods/) from the fake upstream that bench/mod_install.sh starts;
// it passes the address, the digest, the proxy and the authority in the
// environment. Reports the peak resident memory the installs added.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/net/http_client.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mods_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravik;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A /proc/self/status line in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

void BM_ModInstall(benchmark::State& state) {
  const auto url = env_or_empty("DRAVIK_BENCH_URL");
  const auto folder = fs::path(env_or_empty("DRAVIK_BENCH_DIR"));
  const auto sha512 = env_or_empty("DRAVIK_BENCH_SHA512");
  if (url.empty() || folder.empty() || sha512.empty()) {
    state.SkipWithError("run through bench/mod_install.sh");
    return;
  }
  core::net::HttpClientOptions http;
  http.proxy = env_or_empty("DRAVIK_BENCH_PROXY");
  http.ca_info = env_or_empty("DRAVIK_BENCH_CA");
  auto routed = [&](core::net::HttpClientOptions options) {
    options.proxy = http.proxy;
    options.ca_info = http.ca_info;
    return options;
  };
  server::config::ServerSigningKey::Seed seed{};
  seed.fill(7);
  auto key = std::make_shared<const server::config::ServerSigningKey>(
      server::config::ServerSigningKey::from_seed(seed).value());
  server::services::BomStoreRegistry stores(key, nullptr);
  const fs::path instance = folder / "instance";
  server::services::ModsContext mods{
      .mods_dir = instance / "mods",
      .store = stores.store_for(instance / "bom.json"),
      .curseforge_api_key = "",
      .modrinth = std::make_shared<const core::api::modrinth::Client>(routed(core::api::modrinth::Client::default_options())),
      .curseforge = std::make_shared<const core::api::curseforge::Client>("", routed(core::api::curseforge::Client::default_options())),
      .downloads = std::make_shared<const core::net::HttpClient>(http),
  };
  server::services::ExpectedHashes expected;
  expected.sha512 = sha512;

  const double rss_before = status_kib("VmRSS");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto entry = server::services::install_mod_from_url(mods, url, "big.jar", "modrinth", expected);
    if (!entry) {
      state.SkipWithError(entry.error().message.c_str());
      return;
    }
    bytes += entry->file_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rss_growth_mib"] = (status_kib("VmHWM") - rss_before) / 1024.0;
}
BENCHMARK(BM_ModInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

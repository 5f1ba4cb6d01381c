// The installer's download of a server jar (streamed to a temporary file,
// renamed into place) from the fake upstream that bench/installer_download.sh
// starts; it passes the address, proxy and authority in the environment.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "server/installer/upstream_fetch.hpp"

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void BM_InstallerDownload(benchmark::State& state) {
  const auto url = env_or_empty("DRAVIK_BENCH_URL");
  const auto folder = std::filesystem::path(env_or_empty("DRAVIK_BENCH_DIR"));
  if (url.empty() || folder.empty()) {
    state.SkipWithError("run through bench/installer_download.sh");
    return;
  }
  dravik::core::net::HttpClientOptions options;
  options.proxy = env_or_empty("DRAVIK_BENCH_PROXY");
  options.ca_info = env_or_empty("DRAVIK_BENCH_CA");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto stored = dravik::server::installer::download_checked(options, url, folder / "server.jar", std::nullopt);
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      return;
    }
    std::error_code error;
    bytes += std::filesystem::file_size(folder / "server.jar", error);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_InstallerDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

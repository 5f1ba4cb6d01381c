// Cost of one console line through the whole console path (player and tick
// parsing, history, live publication) and the line rate a console sustains
// towards 50 live subscribers.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/process/server_console.hpp"

namespace {

using dravik::server::process::LineSubscriber;
using dravik::server::process::ServerConsole;

const std::array<std::string, 6> kLines{
    "[12:00:01] [Server thread/INFO]: Preparing spawn area: 83%",
    "[12:00:02] [Server thread/INFO]: Steve joined the game",
    "[12:00:03] [Server thread/INFO]: <Steve> hello there, anyone around?",
    "[12:00:04] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2041ms or 40 ticks behind",
    "[12:00:05] [Server thread/INFO]: Steve left the game",
    "[12:00:06] [Netty Epoll Server IO #2/INFO]: Disconnecting Alex (/127.0.0.1:51234): Timed out",
};

// Subscribers that never read: the publish cost with lagging readers.
void BM_PushLine(benchmark::State& state) {
  auto console = dravik::server::process::new_server_console(std::nullopt);
  std::vector<std::unique_ptr<LineSubscriber>> idle;
  for (int i = 0; i < state.range(0); ++i) idle.push_back(console->subscribe());
  std::size_t next = 0;
  for (auto _ : state) {
    console->push_line(kLines[next]);
    next = (next + 1) % kLines.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushLine)->Arg(0)->Arg(1)->Arg(50);

// 50 subscribers, each drained by its own thread, as console sessions do.
void BM_FanOutToFiftySubscribers(benchmark::State& state) {
  constexpr int kSubscribers = 50;
  const auto lines_per_round = static_cast<std::uint64_t>(state.range(0));
  auto console = dravik::server::process::new_server_console(std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> rounds_finished{0};
  std::vector<std::thread> readers;
  std::atomic<int> subscribed{0};
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&] {
      auto subscriber = console->subscribe();
      ++subscribed;
      while (!done.load()) {
        auto received = subscriber->receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (auto* line = std::get_if<std::string>(&received); line && *line == "end of round") ++rounds_finished;
      }
    });
  }
  while (subscribed.load() < kSubscribers) std::this_thread::yield();

  std::uint64_t round = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < lines_per_round; ++i) console->push_line(kLines[i % kLines.size()]);
    console->push_line("end of round");
    ++round;
    // Every reader has the round's last line before the next round begins.
    while (rounds_finished.load() < round * kSubscribers) std::this_thread::yield();
  }
  done = true;
  for (auto& reader : readers) reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (lines_per_round + 1)));
  state.counters["deliveries_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (lines_per_round + 1) * kSubscribers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutToFiftySubscribers)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

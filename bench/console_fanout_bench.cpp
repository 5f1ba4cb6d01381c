// Console lines delivered to 50 live viewers: over the console WebSocket of
// a panel served on loopback, against the same lines written to 50 plain
// loopback TCP sockets, one write per line and socket (the baseline, same
// run). Every viewer must receive every line: the pusher keeps at most
// kWindow lines in flight, well under the live feed's capacity.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/startup/build_state.hpp"
#include "server/startup/worker_pools.hpp"
#include "server/web/app.hpp"
#include "server/web/http/http_listener.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kViewers = 50;
constexpr std::uint64_t kLinesPerRound = 20'000;
constexpr std::uint64_t kWindow = 256;
constexpr int kPanelThreads = 4;
// A viewer that stops receiving altogether ends the run as a failure.
constexpr std::chrono::seconds kStallLimit{10};
const std::string kLine = "[12:00:03] [Server thread/INFO]: <Steve> hello there, anyone around?";

// Lines each viewer has received, and notices that it lost some.
struct Tally {
  // Atomics cannot be moved, so the vector holds pointers to them in order to grow.
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> received;
  std::atomic<std::uint64_t> lag_notices{0};

  Tally() {
    for (int i = 0; i < kViewers; ++i) received.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
  }
  std::uint64_t slowest() const {
    std::uint64_t least = UINT64_MAX;
    // The acquire load pairs with the release increment in the reader threads.
    for (const auto& count : received) least = std::min(least, count->load(std::memory_order_acquire));
    return least;
  }
  // False when the slowest viewer made no progress for kStallLimit.
  bool wait_for(std::uint64_t lines) const {
    // The stall clock restarts whenever the minimum rises, so a slow viewer passes as long as it
    // keeps receiving. The loop yields instead of sleeping, to keep wake-up delays out of the
    // measured time.
    auto last = slowest();
    auto since = Clock::now();
    while (last < lines) {
      std::this_thread::yield();
      const auto now_at = slowest();
      if (now_at != last) {
        last = now_at;
        since = Clock::now();
      } else if (Clock::now() - since > kStallLimit) {
        return false;
      }
    }
    return true;
  }
};

// Pushes `lines` with `write`, never more than kWindow ahead of the slowest
// viewer, then waits until every viewer has them all; the elapsed seconds,
// or nothing when a viewer stalled.
template <class Write>
std::optional<double> run_round(Tally& tally, std::uint64_t already, Write write) {
  const auto start = Clock::now();
  for (std::uint64_t i = 1; i <= kLinesPerRound; ++i) {
    write();
    // Checking every 32 lines avoids scanning 50 counters for each one. With already = 0, i = 320
    // waits until the slowest viewer has 64 lines; 32 more go out before the next check, so the
    // lead can briefly reach 288. The comparison keeps the unsigned subtraction from wrapping
    // during the first 256 lines.
    if (i % 32 == 0 && !tally.wait_for(already + i > kWindow ? already + i - kWindow : 0)) return std::nullopt;
  }
  // The clock stops only after the last delivery, so lines still in flight count towards the time.
  if (!tally.wait_for(already + kLinesPerRound)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the rounds of one benchmark; a stall fails it with the counts seen.
template <class Write>
std::uint64_t run_rounds(benchmark::State& state, Tally& tally, Write write) {
  // The tally is not reset between rounds, so this running total tells run_round where its own
  // lines begin.
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    auto seconds = run_round(tally, pushed, write);
    if (!seconds) {
      state.SkipWithError(("a viewer stalled at " + std::to_string(tally.slowest()) + " of " +
                           std::to_string(pushed + kLinesPerRound) + " lines").c_str());
      break;
    }
    // Both benchmarks use manual time, so only the seconds measured by run_round are reported.
    state.SetIterationTime(*seconds);
    pushed += kLinesPerRound;
  }
  // Items are lines pushed, not deliveries: one round adds 20,000, although the viewers together
  // receive 1,000,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(pushed));
  return pushed;
}

// The panel as start-up builds it, over a fresh data folder, on loopback.
class Panel {
 public:
  Panel() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/dravik-bench-XXXXXX";
    dir_ = ::mkdtemp(folder);
    // This lookup answers for the data folder alone and reports every other name as unset, so
    // settings asked through it do not come from the caller's environment.
    auto built = dravik::server::startup::build_app_state([this](std::string_view name) -> std::optional<std::string> {
      if (name == "TOVRIN_DATA_DIR") return (dir_ / "data").string();
      return std::nullopt;
    });
    if (!built) throw std::runtime_error(built.error());
    state_ = built->state;
    auto router = dravik::server::web::build_router(state_, {});
    if (!router) throw std::runtime_error(router.error());
    // Port 0 lets the system pick a free port; port() tells the clients which one it was.
    auto acceptor = dravik::server::web::http::bind_listener(io_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<dravik::server::web::http::HttpServer>(io_.get_executor(), std::move(*acceptor),
                                                                (*router)->service());
    server_->start();
    // Several threads run the same io_context, so handlers of different connections can run at the
    // same time.
    for (int i = 0; i < kPanelThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Panel() {
    server_->stop();
    // The pools' jobs post to io_: they end before it goes.
    dravik::server::startup::shut_down_worker_pools(state_);
    // The guard is released and the context stopped so that run() returns in every thread. The
    // joins must come before the folder is removed and the members those threads use are
    // destroyed.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    std::filesystem::remove_all(dir_);
  }

  std::uint16_t port() const { return server_->port(); }
  dravik::server::process::ServerConsole& console() const { return *state_.console; }

  // Exchanges the first line of the password file for a session token, over a blocking connection
  // with its own io_context. A reply without a token throws.
  std::string login() const {
    std::ifstream file(dir_ / "data/initial-admin-password");
    std::string password;
    std::getline(file, password);
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::address_v4::loopback(), port()});
    http::request<http::string_body> request{http::verb::post, "/api/auth/login", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
    // Sets the Content-Length from the body, so it must follow the body assignment.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(stream, buffer, reply);
    return nlohmann::json::parse(reply.body()).at("token").get<std::string>();
  }

 private:
  std::filesystem::path dir_;
  dravik::server::AppState state_;
  asio::io_context io_;
  // Keeps run() from returning while no handler is pending. It is built from io_ and so must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<dravik::server::web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

// One browser tab: authenticates, then counts every frame.
class Viewer {
 public:
  // Returns only once the panel has answered, so no benchmark line is pushed before the viewer is
  // attached. The tally must outlive the viewer, because the thread keeps a reference to it.
  Viewer(std::uint16_t port, const std::string& token, Tally& tally, int index) : socket_(io_) {
    socket_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    socket_.handshake("127.0.0.1", "/api/console");
    socket_.write(asio::buffer("AUTH " + token));
    socket_.write(asio::buffer(std::string("__CLEAR__")));
    beast::flat_buffer buffer;
    // Read before the thread starts, so this reply is not counted as a line.
    socket_.read(buffer);  // "__CLEAR__": attached
    thread_ = std::thread([this, &tally, index] {
      beast::flat_buffer frames;
      boost::system::error_code ec;
      for (;;) {
        socket_.read(frames, ec);
        if (ec) return;
        const std::string_view frame(static_cast<const char*>(frames.data().data()), frames.size());
        // Notices are kept apart from lines. A viewer that lost lines therefore stays short of the
        // target, and wait_for ends the run as a stall.
        if (frame.starts_with("[wrapper]")) {
          tally.lag_notices.fetch_add(1);
        } else {
          tally.received[index]->fetch_add(1, std::memory_order_release);
        }
        // read() appends to the buffer, so the frame is dropped before the next one arrives.
        frames.consume(frames.size());
      }
    });
  }
  // The shutdown makes the thread's blocking read fail, which ends its loop. Without it, join()
  // would wait for a frame that may not come.
  ~Viewer() {
    ::shutdown(socket_.next_layer().native_handle(), SHUT_RDWR);
    thread_.join();
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> socket_;
  std::thread thread_;
};

void BM_ConsoleWebSocketFanout(benchmark::State& state) {
  // Declaration order matters: on return the viewers go first, then the tally their threads write
  // to, and the panel last.
  Panel panel;
  const std::string token = panel.login();
  Tally tally;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < kViewers; ++i) viewers.push_back(std::make_unique<Viewer>(panel.port(), token, tally, i));
  run_rounds(state, tally, [&panel] { panel.console().push_line(kLine); });
  state.counters["lag_notices"] = static_cast<double>(tally.lag_notices.load());
}

// Plain loopback TCP: one connected pair per viewer.
void BM_PlainTcpFanout(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system chooses one; getsockname then stores it in this same struct
  // for the connects below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, kViewers);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  Tally tally;
  std::vector<int> senders;
  std::vector<int> readers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kViewers; ++i) {
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
    readers.push_back(reader);
    // One thread can connect and then accept, because the kernel completes a loopback connection
    // from the listen backlog. Pairing the calls in each pass makes senders[i] the peer of
    // readers[i].
    senders.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    threads.emplace_back([reader, &tally, i] {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const ssize_t n = ::read(reader, buffer.data(), buffer.size());
        if (n <= 0) return;
        // TCP keeps no message boundaries, so one read may hold many lines or part of one. Each
        // line has a single newline, so counting newlines gives whole lines.
        tally.received[i]->fetch_add(std::count(buffer.begin(), buffer.begin() + n, '\n'), std::memory_order_release);
      }
    });
  }
  const std::string line = kLine + "\n";
  run_rounds(state, tally, [&] {
    for (const int sender : senders) {
      // The sockets block, so a full send buffer makes this wait.
      if (::write(sender, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
  });
  // Closing the senders gives each reader end of file, so its thread returns. The reader
  // descriptors are closed only after the joins, when no thread uses them.
  for (const int sender : senders) ::close(sender);
  for (auto& thread : threads) thread.join();
  for (const int reader : readers) ::close(reader);
  ::close(listener);
}

// Five iterations send 100,000 lines to each viewer.
BENCHMARK(BM_PlainTcpFanout)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleWebSocketFanout)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

#include "server/multiplexer/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "server/multiplexer/relay_pump.hpp"
#include "tests/fixtures/fake_server/socket_io.hpp"

namespace dravik::server::multiplexer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tests::fake_server::Clock;
using tests::fake_server::UniqueFd;
using namespace std::chrono_literals;

// Every wait below is bounded by this; nothing asserts how fast anything is.
constexpr auto kBound = 30s;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kReplay = "opening bytes the detector read";

using RelayResult = std::expected<void, RelayError>;

// Bytes no two streams share, so a byte from the wrong place or out of order shows.
std::string stream_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size + sizeof(std::uint32_t), '\0');
  for (std::size_t at = 0; at < size; at += sizeof(std::uint32_t)) {
    const auto word = static_cast<std::uint32_t>(generator());
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  bytes.resize(size);
  return bytes;
}

// How a raw socket's reading ended.
enum class End { closed, reset, timed_out };

struct Reading {
  std::string bytes;
  End end = End::timed_out;
};

// Reads until the peer closes or resets, or until `stop_after` bytes have come.
Reading read_to_end(int fd, std::size_t stop_after = std::string::npos) {
  Reading reading;
  const auto deadline = Clock::now() + kBound;
  std::string chunk(256 * 1024, '\0');
  while (reading.bytes.size() < stop_after && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const auto count = ::recv(fd, chunk.data(), std::min(chunk.size(), stop_after - reading.bytes.size()), MSG_DONTWAIT);
    if (count > 0) {
      reading.bytes.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      reading.end = End::closed;
      return reading;
    } else if (errno != EAGAIN && errno != EINTR) {
      reading.end = errno == ECONNRESET ? End::reset : End::closed;
      return reading;
    }
  }
  return reading;
}

// Sends a reset rather than an orderly end.
void reset(UniqueFd& socket) {
  linger abrupt{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  socket.reset();
}

// Sockets and pipes only: the event loop opens its own descriptors on first use.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) ++count;
  }
  return count;
}

// The relay's last descriptors close as its task winds down, just after it
// reports; true once the count is back to `before`.
bool descriptors_back_to(std::size_t before) {
  const auto deadline = Clock::now() + kBound;
  while (open_descriptors() != before) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fills the socket's way out as far as it goes without blocking.
void fill_without_blocking(int fd) {
  const std::string chunk(kMiB, 'y');
  for (int round = 0; round < 256; ++round) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) <= 0) return;
  }
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A backend listening on loopback, a front port whose one connection is
// relayed to it, and both ends of the relay as raw sockets.
class RelayTest : public ::testing::Test {
 protected:
  // The panel ignores SIGPIPE; a write into a reset socket must not end the test either.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    backend_listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(backend_listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(backend_listener_.get(), 4), 0);
    // More than one thread, as in the panel, so nothing here leans on the relay running alone.
    for (auto& runner : runners_) runner = std::thread([this] { io_.run(); });
    before_ = open_descriptors();
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& runner : runners_) runner.join();
  }

  // Starts the relay of the front port's first connection to `backend_port`.
  std::uint16_t start_relay(std::uint16_t backend_port) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    RelayPlan plan{backend_port, nullptr, 10min};
    asio::co_spawn(
        asio::make_strand(io_),
        [acceptor, plan, this]() -> asio::awaitable<void> {
          auto client = co_await acceptor->async_accept(asio::use_awaitable);
          outcome_.set_value(co_await relay_to_backend(client, kReplay, plan));
        },
        asio::detached);
    return port;
  }

  // The client's and the backend's ends of a running relay.
  void open_relay() {
    auto client = tests::fake_server::connect_loopback(start_relay(port_of(backend_listener_.get())), kBound);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    pollfd entry{backend_listener_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    backend_.reset(::accept4(backend_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(backend_.valid());
  }

  std::optional<RelayResult> relay_outcome() {
    if (result_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::array<std::thread, 2> runners_;
  std::size_t before_ = 0;
  std::promise<RelayResult> outcome_;
  std::future<RelayResult> result_ = outcome_.get_future();
  UniqueFd backend_listener_;
  UniqueFd client_;
  UniqueFd backend_;
};

struct TransferCase {
  std::string name;
  std::size_t to_backend = 0;
  std::size_t to_client = 0;
};

void PrintTo(const TransferCase& param, std::ostream* out) { *out << param.name; }

class RelayTransferTest : public RelayTest, public ::testing::WithParamInterface<TransferCase> {};

// Both ends send at once and then end their sending half; each receives
// exactly the other's bytes (the backend after the replayed opening), and
// the relay ends cleanly once both directions have.
TEST_P(RelayTransferTest, BothWaysArriveByteExact) {
  const auto& param = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_relay());
  const auto upward = stream_bytes(param.to_backend, 1);
  const auto downward = stream_bytes(param.to_client, 2);
  auto send_then_shut = [](int fd, const std::string& bytes) {
    const bool sent = tests::fake_server::send_all(fd, bytes, Clock::now() + kBound);
    ::shutdown(fd, SHUT_WR);
    return sent;
  };
  auto client_sent = std::async(std::launch::async, send_then_shut, client_.get(), std::cref(upward));
  auto backend_sent = std::async(std::launch::async, send_then_shut, backend_.get(), std::cref(downward));
  auto at_backend = std::async(std::launch::async, [this] { return read_to_end(backend_.get()); });
  const auto at_client = read_to_end(client_.get());
  const auto backend_got = at_backend.get();

  EXPECT_TRUE(client_sent.get());
  EXPECT_TRUE(backend_sent.get());
  EXPECT_EQ(at_client.end, End::closed);
  EXPECT_EQ(backend_got.end, End::closed);
  EXPECT_TRUE(at_client.bytes == downward) << "client got " << at_client.bytes.size() << " of " << downward.size();
  EXPECT_TRUE(backend_got.bytes == std::string(kReplay) + upward)
      << "backend got " << backend_got.bytes.size() << " of " << kReplay.size() + upward.size();
  const auto outcome = relay_outcome();
  ASSERT_TRUE(outcome) << "the relay never ended";
  EXPECT_TRUE(*outcome) << outcome->error().text;
  client_.reset();
  backend_.reset();
  EXPECT_TRUE(descriptors_back_to(before_)) << "the relay left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayTransferTest,
                         ::testing::Values(TransferCase{"Quiet", 100, 300},
                                           TransferCase{"JustPastThePipeThreshold", kSpliceAfterBytes + 1,
                                                        kSpliceAfterBytes + 1},
                                           TransferCase{"LargeBothWays", 16 * kMiB, 16 * kMiB},
                                           TransferCase{"LargeOneWay", 16 * kMiB, 0},
                                           TransferCase{"NothingEitherWay", 0, 0}),
                         [](const auto& info) { return info.param.name; });

class RelayHalfCloseTest : public RelayTest, public ::testing::WithParamInterface<std::size_t> {};

// The client ends its sending half; the backend reads to that end and only
// then answers, through the half that is still open.
TEST_P(RelayHalfCloseTest, AnswerAfterTheClientEndedItsHalfStillArrives) {
  const std::size_t size = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_relay());
  const auto request = stream_bytes(size, 3);
  const auto answer = stream_bytes(size, 4);
  auto sent = std::async(std::launch::async, [&] {
    const bool whole = tests::fake_server::send_all(client_.get(), request, Clock::now() + kBound);
    ::shutdown(client_.get(), SHUT_WR);
    return whole;
  });
  const auto at_backend = read_to_end(backend_.get());
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(at_backend.end, End::closed);
  EXPECT_TRUE(at_backend.bytes == std::string(kReplay) + request);

  auto reader = std::async(std::launch::async, [this] { return read_to_end(client_.get()); });
  ASSERT_TRUE(tests::fake_server::send_all(backend_.get(), answer, Clock::now() + kBound));
  backend_.reset();
  const auto at_client = reader.get();
  EXPECT_EQ(at_client.end, End::closed);
  EXPECT_TRUE(at_client.bytes == answer) << "client got " << at_client.bytes.size() << " of " << answer.size();
  const auto outcome = relay_outcome();
  ASSERT_TRUE(outcome) << "the relay never ended";
  EXPECT_TRUE(*outcome) << outcome->error().text;
}

// Below the pipe threshold the copy path ends the half; above it the pipe does.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayHalfCloseTest, ::testing::Values(1000, 4 * kMiB));

struct ResetCase {
  std::string name;
  bool backend_resets = false;
  // The resetting end has also sent more than the other end takes in, so both directions are busy.
  bool both_busy = false;
};

void PrintTo(const ResetCase& param, std::ostream* out) { *out << param.name; }

class RelayResetTest : public RelayTest, public ::testing::WithParamInterface<ResetCase> {};

// One end streams; the other takes a few MiB (the direction is on its pipe
// by then) and resets. The relay ends with the failure and closes the
// streaming end too, rather than hanging or reporting a clean end.
TEST_P(RelayResetTest, ResetMidStreamEndsBothSides) {
  ASSERT_NO_FATAL_FAILURE(open_relay());
  auto& sender = GetParam().backend_resets ? client_ : backend_;
  auto& resetter = GetParam().backend_resets ? backend_ : client_;
  // More than every buffer on the way holds, so the sender is still sending at the reset.
  const std::string bytes(64 * kMiB, 'x');
  if (GetParam().both_busy) fill_without_blocking(resetter.get());
  auto sent = std::async(std::launch::async, [&] {
    return tests::fake_server::send_all(sender.get(), bytes, Clock::now() + kBound);
  });
  const auto taken = read_to_end(resetter.get(), 2 * kMiB);
  ASSERT_EQ(taken.bytes.size(), 2 * kMiB);
  reset(resetter);

  EXPECT_FALSE(sent.get()) << "the streaming end never saw the relay close";
  const auto outcome = relay_outcome();
  ASSERT_TRUE(outcome) << "the relay never ended";
  EXPECT_FALSE(*outcome) << "a reset was reported as a clean end";
  const auto after = read_to_end(sender.get());
  EXPECT_NE(after.end, End::timed_out);
  sender.reset();
  EXPECT_TRUE(descriptors_back_to(before_)) << "the relay left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayResetTest,
                         ::testing::Values(ResetCase{"BackendResets", true}, ResetCase{"ClientResets", false},
                                           ResetCase{"BackendResetsWhileBothBusy", true, true},
                                           ResetCase{"ClientResetsWhileBothBusy", false, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, BackendThatIsNotListeningIsReportedAsRefused) {
  UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto port = port_of(closed.get());  // bound but never listening: refused
  auto client = tests::fake_server::connect_loopback(start_relay(port), kBound);
  ASSERT_TRUE(client) << client.error();
  const auto outcome = relay_outcome();
  ASSERT_TRUE(outcome) << "the relay never ended";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, asio::error::connection_refused) << outcome->error().text;
}

}  // namespace
}  // namespace dravik::server::multiplexer

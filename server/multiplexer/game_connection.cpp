#include "server/multiplexer/game_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <variant>

#include "core/log/logging.hpp"
#include "server/instance/sleep_state.hpp"
#include "server/multiplexer/backend_port.hpp"
#include "server/multiplexer/detector.hpp"
#include "server/instance/host_lookup.hpp"
#include "server/multiplexer/http_head.hpp"
#include "server/multiplexer/relay.hpp"
#include "server/net/client_address.hpp"
#include "server/net/cloud_mode.hpp"
#include "server/multiplexer/log_target.hpp"
#include "server/multiplexer/awaitable_result.hpp"

namespace dravik::server::multiplexer {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using core::model::InstanceConfig;

namespace {

constexpr std::size_t kReadBytes = 2048;
constexpr std::size_t kInitialBufferBytes = 1024;

// Where a connection goes once detection is over.
struct Forward {
  RelayPlan plan;
};
struct Closed {};
using Decision = std::variant<Forward, Closed>;

// Why reading stopped short.
enum class ReadEnd { more, end_of_stream, expired, failed };

class GameConnection {
 public:
  GameConnection(AcceptedConnection connection, std::shared_ptr<const MultiplexerContext> context)
      : accepted_(std::move(connection)),
        context_(std::move(context)),
        deadline_(accepted_.socket.get_executor()) {
    buffer_.reserve(kInitialBufferBytes);
  }

  asio::awaitable<void> run() {
    deadline_.expires_after(context_->timings.detection_deadline);
    auto decision = co_await detect();
    if (expired_) {
      core::log::logger(kLogTarget)->warn("Protocol detection timed out on socket; connection dropped");
      co_return;
    }
    auto* forward = std::get_if<Forward>(&decision);
    if (!forward) co_return;
    auto relayed = co_await relay_to_backend(accepted_.socket, buffer_, forward->plan);
    if (relayed) co_return;
    if (relayed.error().code == asio::error::connection_refused) {
      core::log::logger(kLogTarget)->debug("Backend server for port {} is not running (connection refused): {}", accepted_.listener_port,
                   relayed.error().text);
    } else {
      core::log::logger(kLogTarget)->warn("Connection error on port {}: {}", accepted_.listener_port, relayed.error().text);
    }
  }

 private:
  // One read of up to 2048 bytes appended to the buffer, raced against the deadline.
  asio::awaitable<ReadEnd> read_more() {
    std::array<char, kReadBytes> chunk;
    if (deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
      expired_ = true;
      co_return ReadEnd::expired;
    }
    // Bytes already here are taken at once; racing the deadline costs
    // several trips through the scheduler.
    boost::system::error_code error;
    // Set once: each call of the setter is a system call.
    if (!accepted_.socket.non_blocking()) accepted_.socket.non_blocking(true, error);
    const auto count = error ? 0 : accepted_.socket.read_some(asio::buffer(chunk), error);
    if (!error) {
      buffer_.append(chunk.data(), count);
      co_return ReadEnd::more;
    }
    if (error != asio::error::would_block && error != asio::error::try_again) co_return read_end(error);
    auto outcome = co_await (accepted_.socket.async_read_some(asio::buffer(chunk), kAwaitResult) ||
                             deadline_.async_wait(kAwaitResult));
    if (outcome.index() == 1) {
      expired_ = true;
      co_return ReadEnd::expired;
    }
    auto [waited, received] = std::get<0>(outcome);
    if (waited) co_return read_end(waited);
    buffer_.append(chunk.data(), received);
    co_return ReadEnd::more;
  }

  ReadEnd read_end(const boost::system::error_code& error) const {
    if (error == asio::error::eof) return ReadEnd::end_of_stream;
    core::log::logger(kLogTarget)->warn("Connection error on port {}: {}", accepted_.listener_port, error.message());
    return ReadEnd::failed;
  }

  asio::awaitable<Decision> detect() {
    for (;;) {
      if (co_await read_more() != ReadEnd::more) co_return Closed{};
      if (is_http_request_start(buffer_)) co_return co_await detect_http();
      if (may_become_http_request(buffer_)) continue;
      if (buffer_.size() > context_->limits.max_handshake_bytes) co_return Closed{};
      auto handshake = parse_handshake(buffer_);
      if (handshake.status == ParseStatus::unparseable) co_return Closed{};
      if (handshake.status == ParseStatus::incomplete) continue;
      auto routed = co_await route(*handshake.value);
      if (routed) co_return std::move(*routed);
    }
  }

  // HTTP goes to the admin listener only when allowed and its head can name
  // the real client; anything else is refused rather than passed on as is.
  asio::awaitable<Decision> detect_http() {
    const auto config = context_->config->current_server_config();
    if (!config.http_proxy || net::cloud_mode_enabled(config.cloud.enabled, context_->env)) co_return Closed{};
    const auto client = net::address_text(accepted_.client);
    for (;;) {
      if (auto rewritten = rewrite_http_head(buffer_, client)) {
        buffer_ = std::move(*rewritten);
        deadline_.cancel();
        co_return Forward{RelayPlan{context_->web_port, context_->relay_ports.get(), std::nullopt}};
      }
      if (buffer_.size() >= kMaxHttpHeadBytes) co_return Closed{};
      if (co_await read_more() != ReadEnd::more) co_return Closed{};
    }
  }

  // A decision, or none while the Login Start is still on its way.
  asio::awaitable<std::optional<Decision>> route(const Handshake& handshake) {
    auto* registry = context_->registry.get();
    const auto port = resolve_backend_port(registry, *context_->config, handshake.server_address, accepted_.bound,
                                           context_->default_game_port);
    // The instance the player reaches, so a sleeping one answers and wakes
    // whichever way it was reached; a named one comes before the listener's own.
    std::optional<InstanceConfig> candidate;
    if (registry) {
      candidate = find_instance_by_hostname(*registry, handshake.server_address);
      if (!candidate) candidate = accepted_.bound;
      if (!candidate) {
        candidate = registry->find_instance_by_external_port(context_->config->current_server_config().public_port);
      }
      if (!candidate) candidate = registry->active_instance();
    }
    const bool sleeping = candidate && instance::is_instance_sleeping(*registry, candidate->id);
    if (sleeping) {
      core::log::logger(kLogTarget)->info("Instance '{}' is currently SLEEPING (state {}). Initiating wake flow...", candidate->name,
                  handshake.next_state);
    }
    if (handshake.next_state == kNextStateStatus) {
      if (!sleeping) co_return game_forward(port);
      co_await answer(encode_string_packet(build_sleeping_status_json(handshake.protocol_version)));
      co_return Closed{};
    }
    auto admitted = co_await check_ticket(handshake, sleeping);
    if (!admitted) co_return std::nullopt;
    if (!*admitted) co_return Closed{};
    if (sleeping) co_return co_await wake(*candidate, true);
    if (registry) {
      if (auto served = registry->find_instance_by_internal_port(port)) {
        // Woken by the join intent a moment ago: held until it listens, not refused.
        const auto phase = registry->phase(served->id);
        const bool booting = phase == instance::InstancePhase::starting ||
                             (phase == instance::InstancePhase::running && !registry->is_instance_ready(served->id));
        if (booting) co_return co_await wake(*served, false);
        registry->clear_join_intent(served->id);
      }
    }
    co_return game_forward(port);
  }

  // Whether the Login Start's player holds a ticket (used up here); none
  // while the frame is incomplete. A refusal has been answered.
  asio::awaitable<std::optional<bool>> check_ticket(const Handshake& handshake, bool sleeping) {
    auto login = parse_login_start(buffer_);
    if (login.status == ParseStatus::incomplete) co_return std::nullopt;
    const auto address = std::string_view(handshake.server_address).substr(0, handshake.server_address.find('\0'));
    if (login.status == ParseStatus::unparseable) {
      core::log::logger(kLogTarget)->warn(sleeping ? "Rejecting unparseable Login Start frame during wake" : "Rejecting unparseable Login Start frame");
      co_await answer(encode_string_packet(build_client_required_message(address)));
      co_return false;
    }
    if (context_->tickets->consume(*login.value)) co_return true;
    if (sleeping) {
      core::log::logger(kLogTarget)->info("Rejected connection for '{}' to sleeping server \u2014 no active Dravik join ticket", *login.value);
    } else {
      core::log::logger(kLogTarget)->info("Rejected connection for '{}' \u2014 no active Dravik join ticket", *login.value);
    }
    co_await answer(encode_string_packet(build_client_required_message(address)));
    co_return false;
  }

  // Starts the instance (unless it is starting already) and holds the player
  // until its port accepts; not bounded by the detection deadline.
  asio::awaitable<Decision> wake(const InstanceConfig& target, bool start) {
    if (start && context_->registry) {
      if (auto busy = context_->registry->operation_conflict(target.id)) {
        core::log::logger(kLogTarget)->info("Wakeup refused for instance '{}': {}", target.id, busy->message);
        co_await answer(encode_string_packet(build_busy_message(busy->message)));
        co_return Closed{};
      }
    }
    deadline_.cancel();
    if (start) {
      // Awaited into a local: g++ 12 destroys an awaited result inside ?: twice.
      std::expected<void, std::string> started = std::unexpected(std::string("no lifecycle"));
      if (context_->wake) started = co_await context_->wake(target.id);
      if (!started) {
        core::log::logger(kLogTarget)->error("Wakeup failed for instance '{}': {}", target.id, started.error());
      }
    }
    const auto& timings = context_->timings;
    const auto port = static_cast<std::uint16_t>(target.internal_mc_port);
    if (co_await wait_for_backend_port(port, timings.wake_limit, timings.probe_timeout, timings.probe_interval)) {
      context_->registry->clear_join_intent(target.id);
      co_return game_forward(port);
    }
    deadline_.expires_after(timings.detection_deadline);
    co_await answer(encode_string_packet(build_wake_timeout_message()));
    co_return Closed{};
  }

  Decision game_forward(std::uint16_t port) {
    deadline_.cancel();
    return Forward{RelayPlan{port, nullptr, context_->timings.relay_idle_limit}};
  }

  // Writes the whole packet and shuts the sending side; what the client
  // still sends is read and dropped until it closes (or the deadline), so
  // our answer is not lost to a reset.
  // The packet is taken by reference: it lives through the caller's co_await.
  asio::awaitable<void> answer(const std::string& packet) {
    auto written = co_await (asio::async_write(accepted_.socket, asio::buffer(packet), kAwaitResult) ||
                             deadline_.async_wait(kAwaitResult));
    if (written.index() == 1) expired_ = true;
    boost::system::error_code ignored;
    accepted_.socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (expired_) co_return;
    std::array<char, kReadBytes> sink;
    for (;;) {
      auto drained = co_await (accepted_.socket.async_read_some(asio::buffer(sink), kAwaitResult) ||
                               deadline_.async_wait(kAwaitResult));
      if (drained.index() == 1 || std::get<0>(std::get<0>(drained))) co_return;
    }
  }

  AcceptedConnection accepted_;
  std::shared_ptr<const MultiplexerContext> context_;
  asio::steady_timer deadline_;
  bool expired_ = false;
  std::string buffer_;
};

}  // namespace

asio::awaitable<void> serve_connection(AcceptedConnection connection,
                                       std::shared_ptr<const MultiplexerContext> context) {
  GameConnection handler(std::move(connection), std::move(context));
  co_await handler.run();
}

}  // namespace dravik::server::multiplexer

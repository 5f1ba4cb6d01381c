/*
 * Runs one console connection over a WebSocket: it authenticates the client, replays recent
 * output, streams live lines and passes commands to the server. A reader and a writer coroutine
 * share the session's state and work side by side. The reader fills the outbox and sets flags,
 * then wakes the writer, which does the sending and watches the deadline. The first frame must
 * carry the token; later frames are commands. Closing is a request to the writer, so queued
 * notices go out before the close frame.
 */
#include "server/web/controllers/console/console_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <utility>

#include "core/text/whitespace.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/auth/token_check.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/controllers/console/console_binding.hpp"

namespace dravik::server::web::controllers::console {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as values next to the result, so a broken socket or a cancelled timer does not
// throw through the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kConnectDetail = "WebSocket console session established";
constexpr std::string_view kDisconnectDetail = "WebSocket console disconnected";
constexpr std::string_view kClearDetail = "Console history cleared";

std::string notice(std::string_view text) { return fmt::format("{}{}", kNoticePrefix, text); }

// One connection. The reader takes frames from the client; the writer alone
// sends (queued notices first, then the live feed), so the two never write
// at once. Both run on the socket's strand; `signal_` wakes the writer for
// new work and for its deadline (the first frame's, then the token check's).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebSocketStream& socket, AppState state, std::optional<std::string> instance_id, ConsoleSettings settings)
      : socket_(socket),
        state_(std::move(state)),
        instance_id_(std::move(instance_id)),
        settings_(settings),
        signal_(socket.get_executor()),
        deadline_(Clock::now() + settings.auth_wait) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    // Finishes once both loops have returned, so neither is left using the socket after run()
    // ends.
    co_await (read_loop() && write_loop());
  }

 private:
  // Failed means the socket is gone, Drained that the feed has nothing more for now, and More that
  // the batch was used up and lines may remain.
  enum class Forwarded { Failed, Drained, More };

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await socket_.async_read(buffer, kTuple);
      if (ec) {
        // Logged just for a bound session the client ended itself. A close begun by the server, or
        // another read error, leaves no disconnect line.
        if (binding_ && !closing_ && client_hung_up(ec)) audit(audit::kWsConsoleDisconnect, with_instance(kDisconnectDetail));
        break;
      }
      // A binary frame ends the reading, with no notice to the client.
      if (!socket_.got_text()) break;
      const std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // While closing, frames are read and dropped, so no command runs after the close was
      // decided.
      if (closing_) continue;
      if (!user_) {
        co_await authenticate(frame);
      } else {
        co_await handle(frame);
      }
    }
    ended_ = true;
    wake();
  }

  static bool client_hung_up(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
  }

  // Handles the first frame: prefix, token, then the console binding. The reader awaits it before
  // reading on, so no command is handled until binding_ is set or the session is closing.
  asio::awaitable<void> authenticate(std::string_view frame) {
    if (!frame.starts_with(kAuthPrefix)) co_return fail_auth();
    std::string token = core::text::trim(frame.substr(kAuthPrefix.size()));
    if (token.empty()) co_return fail_auth();
    auto user = server::auth::check_session_token(token, *state_.sessions, *state_.users);
    if (!user) co_return fail_auth();
    user_ = std::move(*user);
    token_ = std::move(token);

    // Making an instance's console reads its player history from disk.
    auto binding = co_await run_blocking(*state_.workers, [this] { return bind_console(state_, instance_id_); });
    // The writer's deadline may have passed during the wait and found the token no longer valid;
    // the session then must not attach.
    if (closing_) co_return;
    if (!binding || !*binding) {
      // The outer failure is the worker pool's refusal, the inner one the sentence from
      // bind_console.
      queue(notice(!binding ? describe(binding.error()) : binding->error()));
      closing_ = true;
      co_return;
    }
    binding_ = std::move(**binding);
    audit(audit::kWsConsoleConnect, with_instance(kConnectDetail));
    // Subscribed before the copy, so no line falls between the two.
    feed_ = binding_->console->subscribe();
    // Replayed lines go into the outbox, which the writer empties before it touches the feed, so
    // history arrives ahead of live output.
    for (std::string& line : binding_->console->recent_lines(settings_.replay_lines)) outbox_.push_back(std::move(line));
    // The session owns the feed and the feed holds this callback; a shared pointer here would keep
    // both alive forever. Posting runs the wake on the socket's executor, where woken_ and signal_
    // are used.
    std::weak_ptr<Session> weak = weak_from_this();
    feed_->set_wake_callback([weak, executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->wake();
      });
    });
    deadline_ = Clock::now() + settings_.token_recheck;
    wake();
  }

  asio::awaitable<void> handle(std::string_view frame) {
    const std::string command = core::text::trim(frame);
    if (command.empty()) co_return;
    // Checked for each command as well as on the timer, so a session revoked between two rechecks
    // cannot send another command.
    if (!token_still_valid()) co_return fail_auth();
    if (command == kClearRequest) {
      audit(audit::kConsoleClear, kClearDetail);
      binding_->console->clear_history();
      // The request is echoed back to tell the client that the history was cleared.
      queue(std::string(kClearRequest));
      co_return;
    }
    // Logged before sending, so a command the server did not accept is on record too.
    audit(audit::kConsoleCommand, command);
    auto sent = co_await run_blocking(*state_.workers,
                                      [this, &command] { return send_to_bound_server(state_, *binding_, command); });
    if (!sent) {
      queue(notice(describe(sent.error())));
    } else if (!*sent) {
      queue(notice(process::process_error_message(sent->error())));
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      while (!outbox_.empty()) {
        const std::string text = std::move(outbox_.front());
        outbox_.pop_front();
        if (!co_await send(text)) co_return;
      }
      // Tested after the outbox is empty, which is what lets a final notice reach the client.
      if (closing_) co_return co_await close();
      if (ended_) co_return;
      Forwarded forwarded = Forwarded::Drained;
      if (feed_) forwarded = co_await forward_feed();
      if (forwarded == Forwarded::Failed) co_return;
      // Sending suspends this coroutine, so the reader may have queued text or set a flag
      // meanwhile. Going round again handles that before waiting.
      if (forwarded == Forwarded::More || !outbox_.empty() || closing_ || ended_) continue;
      co_await wait_for_work();
    }
  }

  // Sends what the feed holds, up to one batch. The feed wakes the writer
  // again only after a receive found nothing, so each burst costs one wake.
  asio::awaitable<Forwarded> forward_feed() {
    // The limit lets queued notices in between: with a batch of 100 and 250 waiting lines, the
    // outbox is looked at after each 100.
    for (std::size_t sent = 0; sent < settings_.batch_lines; ++sent) {
      process::Received received = feed_->try_receive();
      if (const auto* line = std::get_if<std::string>(&received)) {
        if (!co_await send(*line)) co_return Forwarded::Failed;
        continue;
      }
      if (std::holds_alternative<process::Lagged>(received)) {
        if (!co_await send(kLaggedNotice)) co_return Forwarded::Failed;
        continue;
      }
      // The feed is dropped but the connection stays open, so commands and notices still work.
      if (std::holds_alternative<process::ChannelClosed>(received)) feed_.reset();
      co_return Forwarded::Drained;
    }
    co_return Forwarded::More;
  }

  asio::awaitable<void> wait_for_work() {
    // A wake that came while the writer was busy found no wait to cancel; the flag keeps it from
    // being lost. The deadline is checked after a wake as well, so steady output cannot postpone
    // it.
    if (!woken_) {
      signal_.expires_at(deadline_);
      co_await signal_.async_wait(kTuple);
    }
    woken_ = false;
    if (Clock::now() >= deadline_) on_deadline();
  }

  void on_deadline() {
    if (closing_ || ended_) return;
    // Before authentication the deadline means the first frame came too late; afterwards it is the
    // time to check the token again.
    if (!user_ || !token_still_valid()) return fail_auth();
    deadline_ = Clock::now() + settings_.token_recheck;
  }

  // The viewed text must stay alive until the write completes. False means the socket was closed
  // and the writer has to stop.
  asio::awaitable<bool> send(std::string_view text) {
    socket_.text(true);
    auto [ec, size] = co_await socket_.async_write(asio::buffer(text.data(), text.size()), kTuple);
    if (!ec) co_return true;
    abort();
    co_return false;
  }

  // A close frame without a status code; the reader sees the client's answer.
  asio::awaitable<void> close() {
    auto [ec] = co_await socket_.async_close(websocket::close_reason{}, kTuple);
    if (ec) abort();
  }

  // The socket failed: the reader's pending read ends too.
  void abort() {
    ended_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

  bool token_still_valid() const {
    return server::auth::check_session_token(token_, *state_.sessions, *state_.users).has_value();
  }

  void fail_auth() {
    // Keeps a second failure from queueing the notice twice.
    if (closing_) return;
    queue(std::string(kAuthFailedNotice));
    closing_ = true;
  }

  void queue(std::string text) {
    outbox_.push_back(std::move(text));
    wake();
  }

  // Sets the flag before cancelling, because cancelling does nothing when no wait is pending.
  void wake() {
    woken_ = true;
    signal_.cancel();
  }

  // For id "a1" the text ends in "for instance a1". Without an id in the request the detail stays
  // as it is, even when the active instance was bound.
  std::string with_instance(std::string_view detail) const {
    return instance_id_ ? fmt::format("{} for instance {}", detail, *instance_id_) : std::string(detail);
  }

  // Needs user_ to be set, so it may be called only after authentication.
  void audit(std::string_view action, std::string_view detail) const {
    audit::append_audit_entry(*state_.audit, user_->username, action, detail);
  }

  // Borrowed: the socket must outlive the session's run().
  WebSocketStream& socket_;
  const AppState state_;
  const std::optional<std::string> instance_id_;
  const ConsoleSettings settings_;
  asio::steady_timer signal_;
  Clock::time_point deadline_;
  bool woken_ = false;
  bool closing_ = false;  // the outbox ends with a close frame
  bool ended_ = false;    // the reader or the socket is done
  std::deque<std::string> outbox_;
  std::optional<server::auth::CurrentUser> user_;
  std::string token_;
  std::optional<ConsoleBinding> binding_;
  // Null until authentication has finished and again once the channel has closed.
  std::unique_ptr<process::LineSubscriber> feed_;
};

}  // namespace

asio::awaitable<void> run_console_session(WebSocketStream& socket, AppState state,
                                          std::optional<std::string> instance_id, ConsoleSettings settings) {
  // Must be owned by a shared_ptr, or weak_from_this() would give the feed's callback an empty
  // pointer.
  auto session = std::make_shared<Session>(socket, std::move(state), std::move(instance_id), settings);
  co_await session->run();
}

}  // namespace dravik::server::web::controllers::console

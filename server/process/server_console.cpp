/*
 * Takes in each console line, lets the trackers read it first, then stores and publishes what is
 * not a tick reading or query noise. The trackers are called without the history lock held.
 */
#include "server/process/server_console.hpp"

#include <algorithm>
#include <utility>

#include "server/process/console_line_parser.hpp"

namespace dravik::server::process {

ServerConsole::ServerConsole(std::shared_ptr<PlayerTracker> players, std::shared_ptr<TpsTracker> tps)
    : players_(std::move(players)), tps_(std::move(tps)) {}

std::shared_ptr<ServerConsole> new_server_console(std::optional<std::filesystem::path> players_file) {
  return std::make_shared<ServerConsole>(new_player_tracker(std::move(players_file)), new_tps_tracker());
}

void ServerConsole::push_line(std::string line) {
  // A player event does not use the line up: it still goes on to the checks and the history below.
  if (auto event = parse_player_event(line)) {
    switch (event->kind) {
      case PlayerEventKind::ready:
        players_->mark_ready();
        break;
      case PlayerEventKind::joined:
        players_->player_joined(event->name);
        break;
      case PlayerEventKind::left:
        players_->player_left(event->name);
        break;
    }
  }

  // The answers to the panel's own tick queries are readings, not output.
  const bool recorded = tps_->observe_line(line);
  if (recorded || tps_->is_query_noise(line)) return;

  {
    // Stores a copy, since the line itself is moved to the subscribers afterwards, outside this
    // lock.
    std::lock_guard lock(history_mutex_);
    history_.push_back(line);
    while (history_.size() > kHistoryCapacity) history_.pop_front();
  }
  channel_.publish(std::move(line));
}

std::unique_ptr<LineSubscriber> ServerConsole::subscribe() { return channel_.subscribe(); }

std::vector<std::string> ServerConsole::recent_lines(std::size_t limit) const {
  std::lock_guard lock(history_mutex_);
  // Capped so the start iterator stays inside the history: a limit of 50 with 3 lines stored
  // returns those 3.
  const std::size_t count = std::min(limit, history_.size());
  return {history_.end() - static_cast<std::ptrdiff_t>(count), history_.end()};
}

void ServerConsole::clear_history() {
  std::lock_guard lock(history_mutex_);
  history_.clear();
}

}  // namespace dravik::server::process

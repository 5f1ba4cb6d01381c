/*
 * Checks how console lines of a Minecraft server become player events. A table of lines goes
 * through parse_player_event, each with the event it must give or none. The second test looks at
 * extract_server_message, which cuts off the log prefix and returns the message text. Lines
 * without a recognised prefix give nothing, which keeps chat and other text that merely resembles
 * an event out of the player list.
 */
#include "server/process/console_line_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dravik::server::process {
namespace {

// An empty event means that the line must be passed over.
struct Case {
  std::string_view line;
  std::optional<PlayerEvent> event;
};

PlayerEvent joined(std::string name) { return {PlayerEventKind::joined, std::move(name)}; }
PlayerEvent left(std::string name) { return {PlayerEventKind::left, std::move(name)}; }
// Readiness belongs to no player, so the name stays empty and still takes part in the comparison.
const PlayerEvent kReady{PlayerEventKind::ready, ""};

TEST(ConsoleLineParser, RealConsoleLines) {
  // "lost connection" and "left the game" both give a left event. A vanilla server prints both for
  // one departure, so whoever uses these events must bear a second left for the same name. The
  // name rows fix the limits: 16 characters pass and 17 do not, spaces around a name are trimmed,
  // while a space inside it, a hyphen or a non-ASCII letter rejects the line.
  const Case cases[] = {
      // Vanilla and Fabric.
      {R"([12:00:00] [Server thread/INFO]: Done (1.234s)! For help, type "help")", kReady},
      {"[12:00:00] [Server thread/INFO]: Steve joined the game", joined("Steve")},
      {"[12:00:00] [Server thread/INFO]: Steve left the game", left("Steve")},
      {"[12:00:00] [Server thread/INFO]: Alex_2 lost connection: Disconnected", left("Alex_2")},
      {"[12:00:00] [Server thread/INFO]: Steve lost connection: Server closed", left("Steve")},
      {"[12:00:00] [Server thread/INFO]: Steve[/127.0.0.1:5555] logged in with entity id 1 at (0.5, 64.0, 0.5)",
       std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.4", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Done preparing level \"world\"", std::nullopt},
      {"[12:00:00] [main/INFO]: Done (0.5s)! For help, type \"help\"", kReady},
      // Forge and NeoForge: a logger name between the thread and the message.
      {R"([12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: Done (5.123s)! For help, type "help")", kReady},
      {"[12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: Notch joined the game", joined("Notch")},
      {"[12:00:00] [Server thread/INFO] [minecraft/ServerGamePacketListenerImpl]: Notch lost connection: "
       "Disconnected",
       left("Notch")},
      {"[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer Done (5.1s)! For help, type", std::nullopt},
      // Paper's layout has no thread name: not recognised.
      {"[12:00:00 INFO]: Steve joined the game", std::nullopt},
      // Readiness needs both parts; without the hint it is an ordinary message.
      {"[12:00:00] [Server thread/INFO]: Done (1.2s)!", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Done (", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Done (x) Steve joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Done joined the game", joined("Done")},
      // Chat and command feedback never count.
      {"[12:00:00] [Server thread/INFO]: <Steve> Alex joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: [Server] Alex joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> Alex joined the game", std::nullopt},
      {"<Steve> [Server thread/INFO]: Alex joined the game", std::nullopt},
      {"", std::nullopt},
      {"[wrapper] Starting Minecraft server on internal port 25566", std::nullopt},
      // Name rules.
      {"[12:00:00] [Server thread/INFO]:   Steve   joined the game", joined("Steve")},
      {"[12:00:00] [Server thread/INFO]: ABCDEFGHIJKLMNOP joined the game", joined("ABCDEFGHIJKLMNOP")},
      {"[12:00:00] [Server thread/INFO]: ABCDEFGHIJKLMNOPQ joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Two Words joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: da-sh joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: J\xc3\xb6rg joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]:  joined the game", std::nullopt},
      // The first pattern found decides, wherever it is.
      {"[12:00:00] [Server thread/INFO]: Steve left the game joined the game", std::nullopt},
      {"[12:00:00] [Server thread/INFO]: Steve joined the game, then left the game", joined("Steve")},
  };
  for (const auto& c : cases) {
    // The line is printed on failure, since the loop gives no other sign of which row broke.
    EXPECT_EQ(parse_player_event(c.line), c.event) << c.line;
  }
}

TEST(ConsoleLineParser, MessageExtraction) {
  // One space after the colon belongs to the prefix and the rest is kept: two spaces before
  // "padded" leave one. Trimming happens later, when a name is read.
  EXPECT_EQ(extract_server_message("[12:00:00] [Server thread/INFO]:  padded "), " padded ");
  // The prefix ends at the first "]: " after the logger name, so a second one stays part of the
  // message.
  EXPECT_EQ(extract_server_message("[Server thread/INFO] [x]: a]: b"), "a]: b");
  // A logger name that is never closed leaves no point where the message could begin.
  EXPECT_EQ(extract_server_message("[Server thread/INFO] [no end"), std::nullopt);
  EXPECT_EQ(extract_server_message("[main/INFO]: m"), "m");
  // Other levels than INFO are not read, even from the server thread.
  EXPECT_EQ(extract_server_message("[Server thread/WARN]: Can't keep up!"), std::nullopt);
  // The plain prefix wins over the main-thread one wherever each appears.
  EXPECT_EQ(extract_server_message("[main/INFO]: a [Server thread/INFO]: b"), "b");
}

}  // namespace
}  // namespace dravik::server::process

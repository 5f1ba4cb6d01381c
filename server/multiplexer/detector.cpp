/*
 * Tells HTTP from game traffic by a connection's opening bytes, reads the handshake and login
 * frames out of them, and builds the texts sent back to game clients. The frame parsers rest on
 * read_varint_outcome, whose status tells the caller whether to wait for more bytes or give up.
 * Nothing is remembered between calls, so each position is worked out again from the buffer's
 * start. The JSON builders return bare text, which encode_string_packet turns into a frame for the
 * wire.
 */
#include "server/multiplexer/detector.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::multiplexer {

namespace {

using Json = nlohmann::json;  // sorted keys, as the game's texts are written

// Five groups of seven bits give 35, the fewest groups that cover a 32-bit value.
constexpr std::size_t kMaxVarIntBytes = 5;
constexpr std::uint32_t kMaxAddressBytes = 255;
constexpr std::int32_t kMaxNameBytes = 16;
constexpr std::size_t kPortBytes = 2;
constexpr std::string_view kSleepingMotd = "\u00a7e[Dravik Cloud] \u00a7fServer is waking up (15s)... Connect to start!";
constexpr std::string_view kSleepingVersion = "Dravik Waking...";
constexpr int kSleepingMaxPlayers = 20;

// Every method token with its trailing space.
constexpr std::array<std::string_view, 7> kMethods{"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "};
// One more than the length of "GET ", so that token alone is not yet enough for a match.
constexpr std::size_t kMinHttpBytes = 5;

// Compact, with non-ASCII text left unescaped. The replace handler matters because dump would
// otherwise throw on invalid UTF-8, and some of the text comes from callers.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A frame length: one that is negative never fits in a buffer, so it is
// refused with the over-long VarInt instead of being waited on.
ParseOutcome<VarInt> read_length(std::string_view buffer, std::size_t start) {
  auto length = read_varint_outcome(buffer, start);
  // The bytes FF FF FF FF 0F decode to -1, which would turn into a huge offset once
  // parse_login_start casts it to size_t.
  if (length.status == ParseStatus::complete && length.value->value < 0) return {ParseStatus::unparseable, std::nullopt};
  return length;
}

ParseOutcome<Handshake> incomplete() { return {ParseStatus::incomplete, std::nullopt}; }
ParseOutcome<Handshake> unparseable() { return {ParseStatus::unparseable, std::nullopt}; }

Json component(std::string_view text, std::string_view colour, bool bold) {
  return Json{{"bold", bold}, {"color", colour}, {"text", text}};
}

}  // namespace

ParseOutcome<VarInt> read_varint_outcome(std::string_view buffer, std::size_t start, std::optional<std::size_t> end) {
  // An end beyond the buffer is cut back to the buffer's size, so a caller's frame end can narrow
  // the read but never widen it.
  const std::size_t limit = std::min(buffer.size(), end.value_or(buffer.size()));
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxVarIntBytes; ++i) {
    if (start + i >= limit) return {ParseStatus::incomplete, std::nullopt};
    const auto byte = static_cast<std::uint8_t>(buffer[start + i]);
    // The lowest seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300 with length 2. In the
    // fifth byte the shift is 28, so just its low four bits still fit and the others drop out.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return {ParseStatus::complete, VarInt{static_cast<std::int32_t>(value), i + 1}};
  }
  return {ParseStatus::unparseable, std::nullopt};
}

// For callers to whom running out and being over-long mean the same, as inside a login frame that
// has arrived whole.
std::optional<VarInt> read_varint(std::string_view buffer, std::size_t start, std::optional<std::size_t> end) {
  return read_varint_outcome(buffer, start, end).value;
}

// The value is unsigned so that the shift brings in zeros and the loop ends after at most five
// bytes. 300 is written as AC 02, and zero still writes one byte.
void put_varint(std::string& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

bool is_http_request_start(std::string_view buffer) {
  if (buffer.size() < kMinHttpBytes) return false;
  for (auto method : kMethods) {
    if (buffer.starts_with(method)) return true;
  }
  return false;
}

bool may_become_http_request(std::string_view buffer) {
  if (buffer.empty() || is_http_request_start(buffer)) return false;
  for (auto method : kMethods) {
    const auto needed = std::max(method.size(), kMinHttpBytes);
    // The second test covers a token that is complete but shorter than the minimum: "GET " has
    // four of the five bytes needed, so the answer is to wait. "PO" passes by the first test, as a
    // prefix of "POST ".
    if (buffer.size() < needed && (method.starts_with(buffer) || buffer.starts_with(method))) return true;
  }
  return false;
}

ParseOutcome<Handshake> parse_handshake(std::string_view buffer) {
  // The frame length only tells where the id starts; the fields are read in sequence.
  auto length = read_length(buffer, 0);
  if (!length.value) return {length.status, std::nullopt};
  std::size_t at = length.value->length;
  auto id = read_varint_outcome(buffer, at);
  if (!id.value) return {id.status, std::nullopt};
  if (id.value->value != 0) return unparseable();
  at += id.value->length;
  auto protocol = read_varint_outcome(buffer, at);
  if (!protocol.value) return {protocol.status, std::nullopt};
  at += protocol.value->length;
  auto address_length = read_varint_outcome(buffer, at);
  if (!address_length.value) return {address_length.status, std::nullopt};
  // As an unsigned number a negative length becomes larger than the limit, so the one upper bound
  // below refuses both.
  const auto address_bytes = static_cast<std::uint32_t>(address_length.value->value);
  if (address_bytes == 0 || address_bytes > kMaxAddressBytes) return unparseable();
  at += address_length.value->length;
  // The subtraction cannot wrap, because the VarInt just read ended inside the buffer.
  if (buffer.size() - at < address_bytes) return incomplete();
  const auto raw_address = buffer.substr(at, address_bytes);
  // The port is stepped over unread; routing uses the address alone.
  at += address_bytes + kPortBytes;
  if (at >= buffer.size()) return incomplete();
  auto next_state = read_varint_outcome(buffer, at);
  if (!next_state.value) return {next_state.status, std::nullopt};
  Handshake handshake;
  handshake.protocol_version = protocol.value->value;
  handshake.server_address = core::text::to_lower(core::text::trim(core::text::from_utf8_lossy(raw_address)));
  handshake.next_state = next_state.value->value;
  // An address of nothing but whitespace passes the length check above and is caught here after
  // trimming.
  if (handshake.server_address.empty()) return unparseable();
  return {ParseStatus::complete, std::move(handshake)};
}

ParseOutcome<std::string> parse_login_start(std::string_view buffer) {
  const ParseOutcome<std::string> more{ParseStatus::incomplete, std::nullopt};
  const ParseOutcome<std::string> invalid{ParseStatus::unparseable, std::nullopt};
  auto first = read_length(buffer, 0);
  if (!first.value) return {first.status, std::nullopt};
  // The handshake's prefix plus its body: a prefix of one byte holding 16 puts the login frame at
  // offset 17.
  const std::size_t second_at = first.value->length + static_cast<std::size_t>(first.value->value);
  if (second_at >= buffer.size()) return more;
  auto second = read_length(buffer, second_at);
  if (!second.value) return {second.status, std::nullopt};
  // A frame must hold at least its packet id.
  if (second.value->value == 0) return invalid;
  const std::size_t frame_start = second_at + second.value->length;
  const std::size_t frame_end = frame_start + static_cast<std::size_t>(second.value->value);
  // Waiting is right up to this point only. The reads below are bounded by the frame's end, so a
  // name cannot run on into the bytes of a following packet.
  if (frame_end > buffer.size()) return more;
  // From here the frame is whole: what it lacks, no later byte can supply.
  auto id = read_varint(buffer, frame_start, frame_end);
  if (!id) return invalid;
  if (id->value != 0) return invalid;
  const std::size_t name_at = frame_start + id->length;
  auto name_length = read_varint(buffer, name_at, frame_end);
  if (!name_length) return invalid;
  // The comparison is signed, so negative lengths fail too. The limit counts raw bytes before
  // trimming, not characters.
  if (name_length->value < 1 || name_length->value > kMaxNameBytes) return invalid;
  const std::size_t name_start = name_at + name_length->length;
  const auto name_bytes = static_cast<std::size_t>(name_length->value);
  // Here a short frame is invalid rather than incomplete. Bytes left over after the name are
  // ignored.
  if (frame_end - name_start < name_bytes) return invalid;
  auto name = core::text::trim(core::text::from_utf8_lossy(buffer.substr(name_start, name_bytes)));
  if (name.empty()) return invalid;
  return {ParseStatus::complete, std::move(name)};
}

// Two lengths are nested, both in bytes. A text of 300 bytes makes a payload of 1 id byte + 2
// length bytes + 300 = 303, so the packet opens with AF 02. The payload has to be built first,
// since its size goes in front of it.
std::string encode_string_packet(std::string_view text) {
  std::string payload(1, '\0');
  put_varint(payload, static_cast<std::uint32_t>(text.size()));
  payload.append(text);
  std::string packet;
  put_varint(packet, static_cast<std::uint32_t>(payload.size()));
  packet += payload;
  return packet;
}

std::string build_sleeping_status_json(std::int32_t protocol_version) {
  Json status{
      {"description", {{"text", kSleepingMotd}}},
      {"players", {{"max", kSleepingMaxPlayers}, {"online", 0}, {"sample", Json::array()}}},
      {"version", {{"name", kSleepingVersion}, {"protocol", protocol_version}}},
  };
  return dump(status);
}

// With a blank address the message still reads as a sentence, as a general phrase takes its place.
std::string build_client_required_message(std::string_view address) {
  auto trimmed = core::text::trim(address);
  // Kept out of the list below because it needs a further key that component does not set.
  auto link = component(std::string(kLauncherDownloadUrl) + "\n", "aqua", false);
  link["underlined"] = true;
  Json extra = Json::array({
      component("You must use the official Dravik Launcher to join this server.\n\n", "gray", false),
      component("How to connect:\n", "gold", true),
      component("1. Download the Dravik Launcher at ", "white", false),
      link,
      component("2. Log in with your Microsoft account\n", "white", false),
      component("3. Add ", "white", false),
      component(trimmed.empty() ? std::string("this server's address") : trimmed, "gold", true),
      component(" in the UI and click PLAY", "white", false),
  });
  // Parts under "extra" inherit the root's style in the game, so each one states its own colour
  // and boldness, even when that is false, or it would show up bold and red.
  Json message{{"bold", true}, {"color", "red"}, {"extra", std::move(extra)}, {"text", "\u26a1 Dravik Client Required\n\n"}};
  return dump(message);
}

std::string build_wake_timeout_message() { return dump(Json{{"text", kWakeTimeoutText}}); }

std::string build_busy_message(std::string_view sentence) {
  return dump(Json{{"text", "\u00a7c[Dravik Cloud] " + std::string(sentence)}});
}

}  // namespace dravik::server::multiplexer

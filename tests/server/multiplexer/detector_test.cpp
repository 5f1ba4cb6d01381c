/*
 * Checks how the first bytes of a stream are read, as HTTP or as game packets, and what packets
 * and JSON texts are built in answer. Small builders put together valid packets, and the tables
 * then cut or spoil those bytes. The packet parsers answer with one of three states: complete with
 * a value, incomplete while more bytes may still help, and unparseable once none can. Many rows
 * guard the border between the last two, since waiting on hopeless bytes would hold a connection
 * open for nothing. The closing tests compare encoded packets and JSON with exact expected text.
 */
#include "server/multiplexer/detector.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::server::multiplexer {
namespace {

using namespace std::string_literals;

// A frame: VarInt length, then the bytes.
std::string frame(const std::string& body) {
  // The prefix counts the body alone, not itself, so a body of 23 bytes gives a frame of 24.
  std::string out;
  put_varint(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// A string as the packets carry it. The length counts bytes, not characters, and nothing is
// checked here, so tests can also build names and addresses that the parsers must refuse.
std::string game_string(const std::string& text) {
  std::string out;
  put_varint(out, static_cast<std::uint32_t>(text.size()));
  return out + text;
}

// A whole handshake frame: packet id 0, protocol, address, port, next state. Protocol 767 takes
// two VarInt bytes (0xff 0x05), so with one-byte lengths the address text starts at offset 5. The
// rows that cut a handshake short count on this layout.
std::string handshake(const std::string& address, std::int32_t next_state = 2, std::int32_t protocol = 767) {
  std::string body = "\x00"s;
  put_varint(body, static_cast<std::uint32_t>(protocol));
  // The port is two plain bytes, high byte first, and not a VarInt: 0x63dd is 25565.
  body += game_string(address) + "\x63\xdd"s;
  put_varint(body, static_cast<std::uint32_t>(next_state));
  return frame(body);
}

// Sixteen filler bytes follow the name, where the game's protocol has the player's UUID. The "name
// alone" row leaves them out, and both forms must parse.
std::string login_start(const std::string& name) { return frame("\x00"s + game_string(name) + std::string(16, 'u')); }

// One row: the bytes, the number expected from them, or nullopt when none can be read, and the
// bytes it takes up. Bytes that hold a NUL need the s suffix, since a plain literal would end
// there. The length is not compared when the value is nullopt.
struct VarIntCase {
  std::string bytes;
  std::optional<std::int32_t> value;
  std::size_t length;
};

class VarIntTable : public ::testing::TestWithParam<VarIntCase> {};

// read_varint answers nullopt for a number cut short and for one too long alike; the outcome test
// below tells them apart.
TEST_P(VarIntTable, ReadsUpToFiveBytes) {
  auto read = read_varint(GetParam().bytes, 0);
  ASSERT_EQ(read.has_value(), GetParam().value.has_value());
  if (read) {
    EXPECT_EQ(read->value, *GetParam().value);
    EXPECT_EQ(read->length, GetParam().length);
  }
}

// Each byte gives seven bits, lowest group first, and its top bit says that another follows: 0x80
// 0x01 is 0 + (1 << 7) = 128. Four bytes fill 28 bits, which leaves the fifth only four: 0x07
// there gives 2147483647, while 0x0f sets the sign bit too and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Bytes, VarIntTable,
    ::testing::Values(VarIntCase{"\x00"s, 0, 1}, VarIntCase{"\x7f", 127, 1}, VarIntCase{"\x80\x01", 128, 2},
                      VarIntCase{"\xff\xff\xff\xff\x07", 2147483647, 5}, VarIntCase{"\xff\xff\xff\xff\x0f", -1, 5},
                      // The fifth byte's bits beyond 32 fall away.
                      VarIntCase{"\xff\xff\xff\xff\x7f", -1, 5}, VarIntCase{"\xff\xff\xff\xff\xff", std::nullopt, 0},
                      VarIntCase{"\x80", std::nullopt, 0}, VarIntCase{"", std::nullopt, 0}));

// Running out may still be mended by more bytes; a sixth byte never can.
TEST(VarInt, OutcomeTellsRunningOutFromTooLong) {
  EXPECT_EQ(read_varint_outcome("\xff\xff\xff\xff", 0).status, ParseStatus::incomplete);
  EXPECT_EQ(read_varint_outcome("\xff\xff\xff\xff\xff", 0).status, ParseStatus::unparseable);
  // The end position hides the second byte, and that counts as running out although the string
  // holds it.
  EXPECT_EQ(read_varint_outcome("\x80\x01", 0, 1).status, ParseStatus::incomplete);
  auto read = read_varint_outcome("\x80\x01", 0);
  ASSERT_EQ(read.status, ParseStatus::complete);
  EXPECT_EQ(read.value->value, 128);
}

// An end inside the number makes the read fail, while an end past the string, 9 for two bytes, is
// accepted.
TEST(VarInt, EndPositionBoundsTheRead) {
  EXPECT_FALSE(read_varint("\x80\x01", 0, 1));
  EXPECT_TRUE(read_varint("\x80\x01", 0, 9));
  std::string written;
  // put_varint takes the unsigned bit pattern, so this is how -1 is written: four full groups of
  // seven bits, then the last four bits as 0x0f.
  put_varint(written, 0xFFFFFFFFu);
  EXPECT_EQ(written, "\xff\xff\xff\xff\x0f");
}

struct HttpCase {
  std::string bytes;
  bool http;
};

class HttpStartTable : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpStartTable, KnowsTheMethodTokens) {
  EXPECT_EQ(is_http_request_start(GetParam().bytes), GetParam().http) << GetParam().bytes;
}

// The method must be in upper case and the bare word is not enough: "GET /" counts, "GET " does
// not yet. CONNECT is not among the known methods.
INSTANTIATE_TEST_SUITE_P(Methods, HttpStartTable,
                         ::testing::Values(HttpCase{"GET /", true}, HttpCase{"POST /", true}, HttpCase{"HEAD /", true},
                                           HttpCase{"PUT /x", true}, HttpCase{"DELETE /", true},
                                           HttpCase{"DELETE", false}, HttpCase{"OPTIONS *", true},
                                           HttpCase{"OPTIONS", false}, HttpCase{"PATCH /", true},
                                           HttpCase{"GET ", false}, HttpCase{"get / HTTP/1.1", false},
                                           HttpCase{"CONNECT x:1 HTTP/1.1", false}, HttpCase{"G", false}));

// A maybe is only the stretch before is_http_request_start can say yes: "GET " is worth waiting
// for, "GET /" is already decided. False therefore does not mean "not HTTP", and a caller has to
// ask both functions.
TEST(HttpStart, ARequestLineSplitAcrossReadsIsWaitedFor) {
  for (std::string partial : {"G", "GE", "GET", "GET ", "DELET", "OPTIONS", "PATC"}) {
    EXPECT_TRUE(may_become_http_request(partial)) << partial;
  }
  for (std::string other : {"", "GET /", "DELETE ", "X", "\x10", "get", "GEX"}) {
    EXPECT_FALSE(may_become_http_request(other)) << other;
  }
}

// The address and next state are compared only for complete rows; the others leave them at their
// defaults.
struct HandshakeCase {
  std::string name;
  std::string bytes;
  ParseStatus status;
  std::string address = {};
  std::int32_t next_state = 0;
};

class HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

// The status is asserted first because only a complete result is dereferenced. The protocol is
// compared with a fixed 767, so a complete row has to keep the default protocol of handshake().
TEST_P(HandshakeTable, ParsesFromTheFirstByte) {
  const auto& param = GetParam();
  auto parsed = parse_handshake(param.bytes);
  ASSERT_EQ(parsed.status, param.status) << param.name;
  if (param.status == ParseStatus::complete) {
    // The address comes back trimmed, in lower case and mended as UTF-8: "  Host  " gives "host",
    // and a lone 0xff becomes the three bytes of U+FFFD. A NUL and the text after it stay.
    EXPECT_EQ(parsed.value->server_address, param.address);
    EXPECT_EQ(parsed.value->next_state, param.next_state);
    EXPECT_EQ(parsed.value->protocol_version, 767);
  }
}

// 24 bytes, one of length and 23 of body; cut to 10, it ends after "Play.".
const std::string kLong = handshake("Play.Example.org", 2);

// Fields are judged as they arrive, before the frame is whole: 0x80 0x02 claims an address of 256
// bytes and is refused with none of them present. A lone "G" is 0x47, a possible frame length of
// 71, so it waits; in "GE" the 0x45 stands where packet id 0 must be. A blank address is judged
// later: the cut at 8 bytes already holds all three spaces, yet stays incomplete while the 11-byte
// frame is unfinished.
INSTANTIATE_TEST_SUITE_P(
    Packets, HandshakeTable,
    ::testing::Values(
        HandshakeCase{"login", kLong, ParseStatus::complete, "play.example.org", 2},
        HandshakeCase{"status", handshake("  Host  ", 1), ParseStatus::complete, "host", 1},
        HandshakeCase{"transfer", handshake("h", 3), ParseStatus::complete, "h", 3},
        HandshakeCase{"nul kept", handshake("Host\0FML2\0"s, 2), ParseStatus::complete, "host\0fml2\0"s, 2},
        HandshakeCase{"invalid utf-8 replaced", handshake("a\xff", 2), ParseStatus::complete, "a\xef\xbf\xbd", 2},
        HandshakeCase{"one letter", "G", ParseStatus::incomplete},
        HandshakeCase{"two letters", "GE", ParseStatus::unparseable},
        HandshakeCase{"cut in the address", kLong.substr(0, 10), ParseStatus::incomplete},
        HandshakeCase{"cut before next state", kLong.substr(0, kLong.size() - 1), ParseStatus::incomplete},
        HandshakeCase{"four continuation bytes", std::string(4, '\xff'), ParseStatus::incomplete},
        // Malformed length prefixes are refused at once, never waited on.
        HandshakeCase{"endless length", std::string(5, '\xff'), ParseStatus::unparseable},
        HandshakeCase{"negative length", "\xff\xff\xff\xff\x0f\x00"s, ParseStatus::unparseable},
        HandshakeCase{"negative length alone", "\x80\x80\x80\x80\x08"s, ParseStatus::unparseable},
        HandshakeCase{"endless protocol", "\x10\x00\xff\xff\xff\xff\xff"s, ParseStatus::unparseable},
        HandshakeCase{"endless address length", "\x10\x00\x01\xff\xff\xff\xff\xff"s, ParseStatus::unparseable},
        HandshakeCase{"address of 256 bytes", "\x10\x00\x01\x80\x02"s, ParseStatus::unparseable},
        HandshakeCase{"empty address", "\x10\x00\x01\x00"s, ParseStatus::unparseable},
        HandshakeCase{"blank address", handshake("   ", 2), ParseStatus::unparseable},
        HandshakeCase{"blank address cut", handshake("   ", 2).substr(0, 8), ParseStatus::incomplete}),
    [](const auto& info) {
      // googletest wants parameter names that are unique and made of letters, digits and
      // underscores, so "invalid utf-8 replaced" runs as invalid_utf_8_replaced. Two names that
      // differ only in punctuation would collide.
      std::string name = info.param.name;
      // Without the cast a byte above 0x7f could reach std::isalnum as a negative number, which is
      // undefined.
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The bytes start with the handshake, because parse_login_start reads the stream from its first
// byte and steps over that frame itself.
struct LoginCase {
  std::string name;
  std::string bytes;
  ParseStatus status;
  std::string player = {};
};

class LoginStartTable : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginStartTable, ReadsTheFrameAfterTheHandshake) {
  auto parsed = parse_login_start(GetParam().bytes);
  ASSERT_EQ(parsed.status, GetParam().status) << GetParam().name;
  // Goes by the value and not the status, so a name returned with a failing status would be
  // compared with the row's empty player and show up.
  if (parsed.value) {
    EXPECT_EQ(*parsed.value, GetParam().player);
  }
}

// Must stay below kLong, which it is built from: globals of one source file are initialised in the
// order they are defined. Dropping its last 3 bytes cuts only filler, so the "cut" row shows that
// a readable name still waits for its whole frame.
const std::string kLogin = kLong + login_start("Steve");

// Once a frame is whole, its end bounds the reads inside it, so a name that claims 5 bytes where 2
// are left is unparseable, not incomplete. Names are trimmed but keep their case, unlike the
// handshake's address, and 17 bytes are too many. The literal before "Alex" is split because \x04A
// would be read as a single hex escape.
INSTANTIATE_TEST_SUITE_P(
    Frames, LoginStartTable,
    ::testing::Values(LoginCase{"whole", kLogin, ParseStatus::complete, "Steve"},
                      LoginCase{"name alone", kLong + frame("\x00\x04" "Alex"s), ParseStatus::complete, "Alex"},
                      LoginCase{"trimmed", kLong + login_start(" MiXed "), ParseStatus::complete, "MiXed"},
                      LoginCase{"handshake only", kLong, ParseStatus::incomplete},
                      LoginCase{"cut", kLogin.substr(0, kLogin.size() - 3), ParseStatus::incomplete},
                      LoginCase{"empty frame", kLong + "\x00"s, ParseStatus::unparseable},
                      LoginCase{"packet id 1", kLong + frame("\x01\x05Steve"s), ParseStatus::unparseable},
                      LoginCase{"17 bytes", kLong + login_start(std::string(17, 'a')), ParseStatus::unparseable},
                      LoginCase{"blank name", kLong + login_start("   "), ParseStatus::unparseable},
                      // A whole frame too short for its contents can never be mended.
                      LoginCase{"name past its frame", kLong + frame("\x00\x05St"s), ParseStatus::unparseable},
                      LoginCase{"id past its frame", kLong + frame("\x80"s), ParseStatus::unparseable},
                      LoginCase{"negative frame length", "\xff\xff\xff\xff\x0f\x00"s, ParseStatus::unparseable},
                      LoginCase{"negative second length", kLong + "\xff\xff\xff\xff\x0f\x00"s,
                                ParseStatus::unparseable},
                      LoginCase{"endless second length", kLong + std::string(5, '\xff'), ParseStatus::unparseable},
                      LoginCase{"second length cut", kLong + std::string(4, '\xff'), ParseStatus::incomplete}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Both lengths need two bytes here. The text's 200 is 0xc8 0x01; the frame counts id, text length
// and text, 1 + 2 + 200 = 203, which is 0xcb 0x01. Its own two bytes make 205.
TEST(GamePackets, StringPacketLengthsAreVarInts) {
  auto packet = encode_string_packet(std::string(200, 'x'));
  ASSERT_EQ(packet.size(), 205u);
  EXPECT_EQ(packet.substr(0, 5), "\xcb\x01\x00\xc8\x01"s);
  EXPECT_EQ(encode_string_packet("hi"), "\x04\x00\x02hi"s);
}

// The whole text is compared, so key order, spacing and the unescaped section signs are fixed as
// well. The protocol number is written as passed in, even when it is -1.
TEST(GamePackets, SleepingStatusEchoesTheClientProtocol) {
  const std::string prefix =
      "{\"description\":{\"text\":\"\u00a7e[Dravik Cloud] \u00a7fServer is waking up (15s)... Connect to start!\"},"
      "\"players\":{\"max\":20,\"online\":0,\"sample\":[]},\"version\":{\"name\":\"Dravik Waking...\",\"protocol\":";
  EXPECT_EQ(build_sleeping_status_json(767), prefix + "767}}");
  EXPECT_EQ(build_sleeping_status_json(-1), prefix + "-1}}");
}

TEST(GamePackets, LauncherRequiredMessageIsExact) {
  // Puts the address in as it stands, so it must be passed already escaped for JSON, as the case
  // with the quote does.
  auto expected = [](const std::string& address) {
    return "{\"bold\":true,\"color\":\"red\",\"extra\":["
           "{\"bold\":false,\"color\":\"gray\",\"text\":\"You must use the official Dravik Launcher to join this "
           "server.\\n\\n\"},"
           "{\"bold\":true,\"color\":\"gold\",\"text\":\"How to connect:\\n\"},"
           "{\"bold\":false,\"color\":\"white\",\"text\":\"1. Download the Dravik Launcher at \"},"
           "{\"bold\":false,\"color\":\"aqua\",\"text\":\"https://dravik.invalid/launcher\\n\",\"underlined\":true},"
           "{\"bold\":false,\"color\":\"white\",\"text\":\"2. Log in with your Microsoft account\\n\"},"
           "{\"bold\":false,\"color\":\"white\",\"text\":\"3. Add \"},"
           "{\"bold\":true,\"color\":\"gold\",\"text\":\"" +
           address +
           "\"},"
           "{\"bold\":false,\"color\":\"white\",\"text\":\" in the UI and click PLAY\"}],"
           "\"text\":\"\u26a1 Dravik Client Required\\n\\n\"}";
  };
  // Blanks around the address are dropped, an empty address gives way to a phrase that keeps the
  // sentence readable, and a quote is escaped so that the JSON stays whole.
  EXPECT_EQ(build_client_required_message(" play.example.org "), expected("play.example.org"));
  EXPECT_EQ(build_client_required_message(""), expected("this server's address"));
  EXPECT_EQ(build_client_required_message("a\"b"), expected("a\\\"b"));
  EXPECT_EQ(build_wake_timeout_message(),
            "{\"text\":\"\u00a7c[Dravik Cloud] Server took too long to wake. Please try again.\"}");
}

}  // namespace
}  // namespace dravik::server::multiplexer

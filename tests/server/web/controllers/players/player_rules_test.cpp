/*
 * Checks the text rules behind the player routes without starting a server: what counts as a
 * player name, how a reason is flattened to one line, and what JSON a command result gives. The
 * rules chain together, since the cleaned reason from one function is fed to the next, which
 * builds the command's suffix.
 */
#include "server/web/controllers/players/player_rules.hpp"

#include <gtest/gtest.h>

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;
namespace {

TEST(PlayerRules, NamesAreTrimmedAndLimitedToSixteenWordCharacters) {
  struct Case {
    std::string_view raw;
    std::optional<std::string_view> accepted;
  };
  // The limit is inclusive: sixteen letters pass and seventeen fail. Trimming also removes the
  // no-break space, while whitespace or a non-ASCII letter inside the name still refuses it.
  const Case cases[] = {
      {"Steve", "Steve"},
      {" Steve ", "Steve"},
      {"\t\u00a0Alex_99\n", "Alex_99"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmnopq", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a-b", std::nullopt},
      {"a b", std::nullopt},
      {"J\u00e9r\u00f4me", std::nullopt},
      {"x;stop", std::nullopt},
  };
  for (const Case& c : cases) {
    auto name = validate_player_name(c.raw);
    if (c.accepted) {
      ASSERT_TRUE(name.has_value()) << c.raw;
      EXPECT_EQ(*name, *c.accepted);
      continue;
    }
    ASSERT_FALSE(name.has_value()) << c.raw;
    EXPECT_EQ(name.error().kind(), ApiError::Kind::BadRequest);
    EXPECT_EQ(name.error().message(), kInvalidPlayerName);
  }
  EXPECT_EQ(required_player_name(std::nullopt).error().message(), kNameRequired);
}

TEST(PlayerRules, ReasonsBecomeOneTrimmedLine) {
  struct Case {
    std::optional<std::string> reason;
    std::string_view cleaned;
    std::string_view suffix;
  };
  // CR and LF each become one space before trimming, so "two\r\nwords" ends up with two spaces
  // between the words. A reason of nothing but breaks and blanks cleans to empty and gets no
  // suffix, not even the leading space.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"", "", ""},
      {" \r\n \n", "", ""},
      {"griefing", "griefing", " griefing"},
      {"  two\r\nwords  ", "two  words", " two  words"},
      {"a\rb\nc", "a b c", " a b c"},
  };
  for (const Case& c : cases) {
    const std::string cleaned = sanitize_reason_text(c.reason);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(reason_suffix(cleaned), c.suffix);
  }
  // The dumped members come out in key order, which puts "error" between "command" and "sent".
  EXPECT_EQ(command_result_json("op A", true).dump(), R"({"command":"op A","sent":true})");
  EXPECT_EQ(command_result_json("op A", false, "down").dump(), R"({"command":"op A","error":"down","sent":false})");
}

}  // namespace
}  // namespace dravik::server::web::controllers::players

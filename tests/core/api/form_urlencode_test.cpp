/*
 * Pins the exact output of form encoding and the exact sentence of each platform error kind. Both
 * tests call plain functions, without a stub or shared state.
 */
#include "core/api/form_urlencode.hpp"

#include <gtest/gtest.h>

#include "core/api/platform_error.hpp"

namespace dravik::core::api {
namespace {

TEST(FormUrlencodeTest, KeepsTheUnreservedFourAndEscapesEveryOtherByte) {
  // Since a blank becomes "+", a real plus has to be escaped. The explicit length 3 keeps the zero
  // byte, where a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()+&=/?#%", "%7E%21%27%28%29%2B%26%3D%2F%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"[\"1.20\"]", "%5B%221.20%22%5D"},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(form_urlencode(raw), encoded) << raw;
}

TEST(PlatformApiErrorTest, EachKindHasItsSentence) {
  EXPECT_EQ(PlatformApiError::transport("Could not connect").text(), "HTTP request failed: Could not connect");
  // An empty body still leaves the colon and blank at the end.
  EXPECT_EQ(PlatformApiError::status_error(404, "").text(), "API returned HTTP 404: ");
  EXPECT_EQ(PlatformApiError::status_error(503, "a\nb").text(), "API returned HTTP 503: a\nb");
  EXPECT_EQ(PlatformApiError::decode("missing field `id`").text(),
            "failed to decode API response: missing field `id`");
}

}  // namespace
}  // namespace dravik::core::api

#include "core/net/status_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dravik::core::net {
namespace {

struct StatusCase {
  int status;
  std::string_view text;
};

constexpr StatusCase kCases[] = {
    {100, "100 Continue"},
    {200, "200 OK"},
    {203, "203 Non Authoritative Information"},
    {207, "207 Multi-Status"},
    {226, "226 IM Used"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {304, "304 Not Modified"},
    {306, "306 <unknown status code>"},
    {308, "308 Permanent Redirect"},
    {404, "404 Not Found"},
    {413, "413 Payload Too Large"},
    {418, "418 I'm a teapot"},
    {425, "425 <unknown status code>"},
    {429, "429 Too Many Requests"},
    {451, "451 Unavailable For Legal Reasons"},
    {500, "500 Internal Server Error"},
    {505, "505 HTTP Version Not Supported"},
    {509, "509 <unknown status code>"},
    {511, "511 Network Authentication Required"},
    {599, "599 <unknown status code>"},
    {999, "999 <unknown status code>"},
};

TEST(StatusText, GivesTheCanonicalReasonOrSaysItIsUnknown) {
  for (const StatusCase& c : kCases) {
    EXPECT_EQ(status_text(c.status), c.text);
  }
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(599), std::nullopt);
}

}  // namespace
}  // namespace dravik::core::net

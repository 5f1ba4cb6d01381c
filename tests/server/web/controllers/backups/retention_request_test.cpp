// The retention route's body: what the reader takes and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"
#include "server/web/controllers/backups/retention_request.hpp"

namespace dravik::tests {
namespace {

namespace backups = server::web::controllers::backups;

TEST(RetentionRequestTest, ReadsAnOptionalSigned32BitCount) {
  struct Case {
    std::string text;
    bool read;
    std::optional<std::int32_t> retention;
  };
  // The bounds sit at both ends of the 32-bit range: 2147483647 is read, and 2147483648, one more,
  // is refused rather than wrapped. A missing key and an explicit null both give an empty count. A
  // repeated key is refused even when its first value was null, so an empty count cannot serve the
  // reader as the sign of a key not yet seen.
  const Case cases[] = {
      {R"({"retention":3})", true, 3},
      {R"({"other":[1,{}],"retention":-7})", true, -7},
      {R"({"retention":null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"retention":2147483647})", true, 2147483647},
      {R"({"retention":-2147483648})", true, -2147483648LL},
      {R"({"retention":2147483648})", false, std::nullopt},
      {R"({"retention":1.5})", false, std::nullopt},
      {R"({"retention":"3"})", false, std::nullopt},
      {R"({"retention":true})", false, std::nullopt},
      {R"({"retention":1,"retention":2})", false, std::nullopt},
      {R"({"retention":null,"retention":2})", false, std::nullopt},
      {R"([3])", false, std::nullopt},
      {R"(3)", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto request = core::json::read_text(c.text, backups::read_retention_request);
    ASSERT_EQ(request.has_value(), c.read) << c.text;
    // A refused text leaves no request to look into, so those rows' retention column is not
    // compared.
    if (request) {
      EXPECT_EQ(request->retention, c.retention) << c.text;
    }
  }
}

}  // namespace
}  // namespace dravik::tests

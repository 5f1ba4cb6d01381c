// The commit route's body: what the reader takes and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"
#include "server/web/controllers/import/import_commit_request.hpp"

namespace dravik::tests {
namespace {

namespace import_ = server::web::controllers::import_;
using server::services::ImportCommitRequest;

// The members come in another order than the struct's, and the unknown "extra" with its nested
// array must be skipped without an error. Comparing the whole struct also catches a value stored
// in the wrong member. The negative port shows that the reader does not limit the sign.
TEST(ImportCommitRequestTest, ReadsEveryMemberInAnyOrder) {
  auto request = core::json::read_text(
      R"({"javaArgs":"-Xmx2G","convertDimensions":true,"externalPort":-25570,"loaderVersion":"0.16.5",)"
      R"("loaderType":"fabric","mcVersion":"1.21.1","name":"Friends","importId":"abc","extra":{"a":[1]}})",
      import_::read_import_commit_request);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(*request, (ImportCommitRequest{.import_id = "abc",
                                           .name = "Friends",
                                           .mc_version = "1.21.1",
                                           .loader_type = "fabric",
                                           .loader_version = "0.16.5",
                                           .external_port = -25570,
                                           .convert_dimensions = true,
                                           .java_args = "-Xmx2G"}));
}

// An explicit null must read the same as a missing member, while importId is required and refuses
// both.
TEST(ImportCommitRequestTest, NullIsAbsentForAllButTheImportId) {
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {R"({"importId":"abc"})", true},
      {R"({"importId":"abc","name":null,"mcVersion":null,"loaderType":null,"loaderVersion":null,)"
       R"("externalPort":null,"convertDimensions":null,"javaArgs":null})",
       true},
      {R"({"importId":null})", false},
      {R"({})", false},
      {R"({"name":"x"})", false},
  };
  for (const Case& c : cases) {
    auto request = core::json::read_text(c.text, import_::read_import_commit_request);
    ASSERT_EQ(request.has_value(), c.read) << c.text;
    if (request) {
      // A default request with only the id set: a null must leave each default untouched rather
      // than store a value of its own.
      ImportCommitRequest only_id;
      only_id.import_id = "abc";
      EXPECT_EQ(*request, only_id) << c.text;
    }
  }
}

// Nothing is coerced: a quoted port, a fraction, or 1 for a boolean is refused. The two large
// ports lie one step outside the 32-bit signed range. A repeated member is refused even when its
// first value was null, so null still counts as seen. The last two texts are valid JSON but not
// objects.
TEST(ImportCommitRequestTest, RefusesWrongTypesRangesAndRepeats) {
  const std::string refused[] = {
      R"({"importId":7})",
      R"({"importId":"abc","name":1})",
      R"({"importId":"abc","externalPort":2147483648})",
      R"({"importId":"abc","externalPort":-2147483649})",
      R"({"importId":"abc","externalPort":1.5})",
      R"({"importId":"abc","externalPort":"25565"})",
      R"({"importId":"abc","convertDimensions":"yes"})",
      R"({"importId":"abc","convertDimensions":1})",
      R"({"importId":"abc","importId":"def"})",
      R"({"importId":"abc","javaArgs":null,"javaArgs":"-Xmx1G"})",
      R"(["abc"])",
      R"("abc")",
  };
  for (const auto& text : refused) {
    // EXPECT rather than ASSERT, so one accepted text does not hide the others.
    EXPECT_FALSE(core::json::read_text(text, import_::read_import_commit_request)) << text;
  }
  // The largest 32-bit value is still read; with 2147483648 refused above, this pins the upper
  // limit exactly.
  auto edges = core::json::read_text(R"({"importId":"abc","externalPort":2147483647})",
                                     import_::read_import_commit_request);
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->external_port, 2147483647);
}

}  // namespace
}  // namespace dravik::tests

#include "core/paths/relative_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::paths {
namespace {

constexpr const char* kNullByte = "Path contains null byte";
constexpr const char* kAbsolute = "Absolute paths and drive prefixes forbidden";
constexpr const char* kParent = "Parent directory traversal '..' forbidden";
constexpr const char* kStream = "Path contains forbidden stream separator ':'";

struct PathCase {
  const char* name;
  std::string input;
  bool accepted;
  std::string result;  // the clean path, or the refusal
};

const PathCase kCases[] = {
    {"empty", "", true, ""},
    {"plain", "config/mod.toml", true, "config/mod.toml"},
    {"doubled_slash_dot_trailing_slash", "config//./sub/", true, "config/sub"},
    {"leading_dot", "./config/a.json", true, "config/a.json"},
    {"only_dots", "./.", true, ""},
    {"only_dots_and_slashes", ".//./", true, ""},
    {"dots_inside_name", "world/level..dat", true, "world/level..dat"},
    {"three_dots_is_a_name", ".../x", true, ".../x"},
    {"hidden_file", ".hidden", true, ".hidden"},
    {"backslash_is_ordinary", "C\\Users\\me\\file.txt", true, "C\\Users\\me\\file.txt"},
    {"unicode_name", "\xC3\xA9t\xC3\xA9/\xE2\x9C\x93.txt", true, "\xC3\xA9t\xC3\xA9/\xE2\x9C\x93.txt"},
    {"absolute", "/etc/passwd", false, kAbsolute},
    {"absolute_with_parent", "/../etc", false, kAbsolute},
    {"root_only", "/", false, kAbsolute},
    {"parent_first", "../secret", false, kParent},
    {"parent_second", "config/../../secret", false, kParent},
    {"parent_alone", "..", false, kParent},
    {"parent_after_dot", "./..", false, kParent},
    {"drive_letter", "C:/Windows", false, kStream},
    {"drive_letter_backslashes", "C:\\Windows\\win.ini", false, kStream},
    {"alternate_stream", "file.txt:secret", false, kStream},
    {"first_refused_component_decides_stream", "a:b/..", false, kStream},
    {"first_refused_component_decides_parent", "../a:b", false, kParent},
    {"null_byte", std::string("config/a\0.toml", 14), false, kNullByte},
    {"null_byte_before_absolute", std::string("/\0", 2), false, kNullByte},
};

class ValidateRelativePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ValidateRelativePathTest, Table) {
  const PathCase& c = GetParam();
  const auto validated = validate_relative_path(c.input);
  ASSERT_EQ(validated.has_value(), c.accepted);
  EXPECT_EQ(c.accepted ? *validated : validated.error(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateRelativePathTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::core::paths

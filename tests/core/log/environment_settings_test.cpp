/*
 * Checks how environment variables become log settings. Each case sets or clears a variable
 * through ScopedVariable, calls settings_from_environment while that object lives, and leaves the
 * environment as it was. The environment belongs to the whole process, so without the restore one
 * test could affect another.
 */
#include "core/log/environment_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace dravik::core::log {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // Copies the text, since the pointer from getenv may not survive the setenv below.
      old_ = old;
    }
    // A null value clears the variable, while an empty string sets it to empty; the tests need
    // both.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  // Empty when the variable was not set before, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

TEST(EnvironmentSettings, NoColorSetToAnythingNonEmptyTurnsColourOff) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  // "0" also turns colour off, because the content is not interpreted, only whether it is empty.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
    ScopedVariable no_color(kNoColourVariable, c.no_color);
    EXPECT_EQ(settings_from_environment().colour, c.colour)
        << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
  }
}

TEST(EnvironmentSettings, DravikLogBecomesTheFilterOverride) {
  {
    ScopedVariable filter(kFilterVariable, nullptr);
    EXPECT_EQ(settings_from_environment().filter_override, std::nullopt);
  }
  ScopedVariable filter(kFilterVariable, "debug,dravik_server::auth=trace");
  EXPECT_EQ(settings_from_environment().filter_override, "debug,dravik_server::auth=trace");
}

}  // namespace
}  // namespace dravik::core::log

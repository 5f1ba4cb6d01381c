// The fix request's JSON: what the reader takes, each refusal's sentence,
// and the writer's exact bytes, which the reader takes back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"
#include "server/services/crash_analyzer/crash_action_json.hpp"

namespace dravik::tests {
namespace {

namespace crash = server::services::crash_analyzer;

// The message without the place serde_json appends.
std::string sentence(const core::json::Error& error) {
  const auto at = error.message.find(" at line ");
  return at == std::string::npos ? error.message : error.message.substr(0, at);
}

// The action is spliced in as raw text and must itself be JSON. The result starts with the opening
// brace, so inserting at index 1 puts another member in front of action, as the autoRestart
// refusal case does.
std::string wrap(const std::string& action) { return R"({"action":)" + action + "}"; }

// The payload's shape depends on actionType, so a payload that comes first can be judged only once
// the tag is known; several cases use that order. Each of the nine kinds appears at least once.
TEST(CrashActionJsonTest, ReadsEveryKindInEitherMemberOrder) {
  struct Case {
    std::string action;
    crash::CrashRemediationAction expected;
  };
  // Unknown members are skipped at both levels: extra beside the tag, and fileName inside a
  // payload that also has the real file_name. The numbers sit at the ends of their types, 0 and
  // 4294967295 for u32 and -2147483648 for i32. That lowest value is written as -2147483647 - 1
  // because 2147483648 alone does not fit an int. For acceptEula a missing payload and a null one
  // mean the same.
  const Case cases[] = {
      {R"({"actionType":"installMissingMod","payload":{"provider":"modrinth","project_id":"P1","project_name":"Fabric API",)"
       R"("file_name":"fabric-api.jar","download_url":"https://cdn.modrinth.com/f.jar","version_number":"0.92"}})",
       crash::InstallMissingMod{"modrinth", "P1", "Fabric API", "fabric-api.jar", "https://cdn.modrinth.com/f.jar", "0.92"}},
      {R"({"payload":{"version_number":"2","download_url":"u","new_file_name":"b.jar","old_file_name":"a.jar",)"
       R"("provider":"curseforge"},"actionType":"updateMod"})",
       crash::UpdateMod{"curseforge", "a.jar", "b.jar", "u", "2"}},
      {R"({"actionType":"disableMod","payload":{"file_name":"a.jar","mod_name":"A","fileName":"x"}})",
       crash::DisableMod{"a.jar", "A"}},
      {R"({"extra":[1,{"x":null}],"actionType":"removeDuplicateMod","payload":{"file_name":"a.jar","keep_file_name":"b.jar"}})",
       crash::RemoveDuplicateMod{"a.jar", "b.jar"}},
      {R"({"actionType":"adjustMemory","payload":{"current_gb":0,"recommended_gb":4294967295}})",
       crash::AdjustMemory{0, 4294967295U}},
      {R"({"payload":{"file_path":"config/a.json","backup_path":"config/a.json.bak"},"actionType":"resetConfigFile"})",
       crash::ResetConfigFile{"config/a.json", "config/a.json.bak"}},
      {R"({"actionType":"changeJavaVersion","payload":{"required_major":-1}})", crash::ChangeJavaVersion{-1}},
      {R"({"actionType":"changeJavaVersion","payload":{"required_major":-2147483648}})",
       crash::ChangeJavaVersion{-2147483647 - 1}},
      {R"({"actionType":"acceptEula"})", crash::AcceptEula{}},
      {R"({"actionType":"acceptEula","payload":null})", crash::AcceptEula{}},
      {R"({"payload":null,"actionType":"acceptEula"})", crash::AcceptEula{}},
      {R"({"actionType":"openHelpUrl","payload":{"title":"Guide","url":"https://x/"}})",
       crash::OpenHelpUrl{"Guide", "https://x/"}},
  };
  for (const Case& c : cases) {
    auto request = core::json::read_text(wrap(c.action), crash::read_crash_fix_request);
    // Stops before the result is dereferenced; the reader's message is printed only on failure.
    ASSERT_TRUE(request) << c.action << ": " << request.error().message;
    EXPECT_EQ(request->action, c.expected) << c.action;
    // None of these bodies has autoRestart, so the default must hold whatever the kind of action.
    EXPECT_FALSE(request->auto_restart) << c.action;
  }
}

// Each body is refused for one reason, and the wording is part of the contract. A number of the
// right sort but out of range is an invalid value, as -1 or 4294967296 for u32, while 2.5 or a
// string is an invalid type. Repeating a member is an error even when both values are equal.
TEST(CrashActionJsonTest, RefusesWithTheReadersSentences) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The reader lists the kinds in this fixed order, so adding or moving one changes this sentence
  // as well as the tables.
  const std::string kinds =
      "one of `installMissingMod`, `updateMod`, `disableMod`, `removeDuplicateMod`, `adjustMemory`, "
      "`resetConfigFile`, `changeJavaVersion`, `acceptEula`, `openHelpUrl`";
  // Payload rules differ by kind. acceptEula refuses anything but null, even an empty object,
  // while disableMod tells a missing payload from a null one with separate sentences. Names match
  // by exact case: InstallMissingMod is an unknown variant, and fileName is ignored as unknown,
  // which leaves file_name missing. The integer limits are tried one past the end: 2147483648 is
  // the highest i32 plus one.
  const Case cases[] = {
      {R"({})", "missing field `action`"},
      {R"([])", "invalid type: sequence, expected struct CrashFixRequest"},
      {wrap(R"([])"), "invalid type: sequence, expected adjacently tagged enum CrashRemediationAction"},
      {wrap(R"("acceptEula")"),
       R"(invalid type: string "acceptEula", expected adjacently tagged enum CrashRemediationAction)"},
      {wrap(R"({"payload":null})"), "missing field `actionType`"},
      {wrap(R"({"actionType":"InstallMissingMod","payload":{}})"), "unknown variant `InstallMissingMod`, expected " + kinds},
      {wrap(R"({"actionType":7})"), "invalid type: integer `7`, expected variant identifier"},
      {wrap(R"({"actionType":"acceptEula","actionType":"acceptEula"})"), "duplicate field `actionType`"},
      {wrap(R"({"actionType":"acceptEula","payload":null,"payload":null})"), "duplicate field `payload`"},
      {wrap(R"({"actionType":"acceptEula","payload":{}})"),
       "invalid type: map, expected unit variant CrashRemediationAction::AcceptEula"},
      {wrap(R"({"actionType":"acceptEula","payload":false})"),
       "invalid type: boolean `false`, expected unit variant CrashRemediationAction::AcceptEula"},
      {wrap(R"({"actionType":"disableMod"})"), "missing field `payload`"},
      {wrap(R"({"actionType":"disableMod","payload":null})"),
       "invalid type: null, expected struct variant CrashRemediationAction::DisableMod"},
      {wrap(R"({"actionType":"installMissingMod","payload":[]})"),
       "invalid type: sequence, expected struct variant CrashRemediationAction::InstallMissingMod"},
      {wrap(R"({"actionType":"disableMod","payload":{"fileName":"a.jar","mod_name":"A"}})"), "missing field `file_name`"},
      {wrap(R"({"actionType":"disableMod","payload":{"file_name":"a","file_name":"b","mod_name":"A"}})"),
       "duplicate field `file_name`"},
      {wrap(R"({"actionType":"disableMod","payload":{"file_name":1,"mod_name":"A"}})"),
       "invalid type: integer `1`, expected a string"},
      {wrap(R"({"actionType":"removeDuplicateMod","payload":{"file_name":"a.jar"}})"), "missing field `keep_file_name`"},
      {wrap(R"({"actionType":"adjustMemory","payload":{"current_gb":1,"recommended_gb":-1}})"),
       "invalid value: integer `-1`, expected u32"},
      {wrap(R"({"actionType":"adjustMemory","payload":{"current_gb":1,"recommended_gb":2.5}})"),
       "invalid type: floating point `2.5`, expected u32"},
      {wrap(R"({"actionType":"adjustMemory","payload":{"current_gb":4294967296,"recommended_gb":1}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {wrap(R"({"actionType":"adjustMemory","payload":{"current_gb":1,"recommended_gb":"2"}})"),
       R"(invalid type: string "2", expected u32)"},
      {wrap(R"({"actionType":"changeJavaVersion","payload":{"required_major":2147483648}})"),
       "invalid value: integer `2147483648`, expected i32"},
      {wrap(R"({"actionType":"changeJavaVersion","payload":{"required_major":null}})"),
       "invalid type: null, expected i32"},
      {wrap(R"({"actionType":"acceptEula"})").insert(1, R"("autoRestart":null,)"),
       "invalid type: null, expected a boolean"},
      {R"({"action":{"actionType":"acceptEula"},"action":{"actionType":"acceptEula"}})", "duplicate field `action`"},
  };
  for (const Case& c : cases) {
    auto request = core::json::read_text(c.body, crash::read_crash_fix_request);
    // Must stop here on an accepted body, since the next line asks for the error.
    ASSERT_FALSE(request) << c.body;
    // Only the sentence is compared, so the cases need not give the line and column where reading
    // stopped.
    EXPECT_EQ(sentence(request.error()), c.message) << c.body;
  }
}

// Leaving the member out gives false, but that does not extend to null, which the refusal table
// expects to fail as not a boolean.
TEST(CrashActionJsonTest, AutoRestartIsABooleanDefaultingToFalse) {
  const std::string eula = R"({"actionType":"acceptEula"})";
  auto absent = core::json::read_text(wrap(eula), crash::read_crash_fix_request);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->auto_restart);
  // The flag comes before the action and an unknown member stands between them, so neither order
  // nor extra members may disturb it.
  auto given = core::json::read_text(R"({"autoRestart":true,"other":1,"action":)" + eula + "}",
                                     crash::read_crash_fix_request);
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->auto_restart);
}

// Covers all nine kinds in both directions. Payload members must come out in the order listed
// here, not sorted by name, and acceptEula is written with no payload member at all instead of a
// null one.
TEST(CrashActionJsonTest, WritesCompactMembersInTableOrderAndReadsThemBack) {
  struct Case {
    crash::CrashRemediationAction action;
    std::string text;
  };
  // The first case has quotes inside a project name, so escaping on the way out and unescaping on
  // the way back are both exercised.
  const Case cases[] = {
      {crash::InstallMissingMod{"modrinth", "P", "N \"q\"", "f.jar", "https://u", "1"},
       R"({"actionType":"installMissingMod","payload":{"provider":"modrinth","project_id":"P","project_name":"N \"q\"",)"
       R"("file_name":"f.jar","download_url":"https://u","version_number":"1"}})"},
      {crash::UpdateMod{"curseforge", "a.jar", "b.jar", "u", "2"},
       R"({"actionType":"updateMod","payload":{"provider":"curseforge","old_file_name":"a.jar","new_file_name":"b.jar",)"
       R"("download_url":"u","version_number":"2"}})"},
      {crash::DisableMod{"a.jar", "A"}, R"({"actionType":"disableMod","payload":{"file_name":"a.jar","mod_name":"A"}})"},
      {crash::RemoveDuplicateMod{"a.jar", "b.jar"},
       R"({"actionType":"removeDuplicateMod","payload":{"file_name":"a.jar","keep_file_name":"b.jar"}})"},
      {crash::AdjustMemory{2, 6}, R"({"actionType":"adjustMemory","payload":{"current_gb":2,"recommended_gb":6}})"},
      {crash::ResetConfigFile{"config/x.json", "config/x.json.bak"},
       R"({"actionType":"resetConfigFile","payload":{"file_path":"config/x.json","backup_path":"config/x.json.bak"}})"},
      {crash::ChangeJavaVersion{-17}, R"({"actionType":"changeJavaVersion","payload":{"required_major":-17}})"},
      {crash::AcceptEula{}, R"({"actionType":"acceptEula"})"},
      {crash::OpenHelpUrl{"t", "https://h"}, R"({"actionType":"openHelpUrl","payload":{"title":"t","url":"https://h"}})"},
  };
  for (const Case& c : cases) {
    const std::string written = crash::crash_action_to_json(c.action).dump();
    // A text comparison catches changed order or spacing, which comparing parsed values could
    // miss.
    EXPECT_EQ(written, c.text);
    // This reader takes the bare action, without the request object around it, so the written text
    // is passed on without wrap.
    auto back = core::json::read_text(written, crash::read_crash_action);
    ASSERT_TRUE(back) << written << ": " << back.error().message;
    // Equality with the starting action shows that no field was lost or swapped, which matters
    // where several fields are strings.
    EXPECT_EQ(*back, c.action) << written;
  }
}

}  // namespace
}  // namespace dravik::tests

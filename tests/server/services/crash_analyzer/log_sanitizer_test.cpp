/*
 * Runs one table of log lines through sanitize_log and compares each result with the exact text
 * expected. The rows cover home folders, IPv4 addresses, assigned secrets and bearer tokens, with
 * near misses that must come out unchanged beside lines that must be redacted. Each row becomes
 * its own test, and the output is fed back in to check that a second pass changes nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/services/crash_analyzer/crash_signatures.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

struct SanitizeCase {
  // Becomes part of the googletest test name, so it has to be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  // A view is enough because the rows are string literals, which live as long as the program.
  std::string_view text;
  std::string_view sanitized;
};

const SanitizeCase kSanitizeCases[] = {
    // Windows user folders: any drive, any spelling of Users.
    {"windows_home", R"(Connecting as C:\Users\player1\server)", R"(Connecting as C:\Users\<user>\server)"},
    {"windows_other_drive_lowercase", R"(d:\USERS\Alex Smith\x)", R"(C:\Users\<user> Smith\x)"},
    {"windows_home_at_end", R"(E:\Users\bob)", R"(C:\Users\<user>)"},
    {"windows_home_stops_at_slash", R"(c:\users\bob/x)", R"(C:\Users\<user>/x)"},
    {"windows_without_user_kept", R"(C:\Users\ x)", R"(C:\Users\ x)"},
    {"windows_program_files_kept", R"(C:\Program Files\Java)", R"(C:\Program Files\Java)"},
    // Linux and macOS homes.
    {"linux_home", "/home/alex/server/logs", "/home/<user>/server/logs"},
    {"mac_home", "/Users/alex-smith/mc", "/home/<user>/mc"},
    {"home_case_sensitive", "/HOME/alex", "/HOME/alex"},
    {"home_without_user_kept", "/home//x", "/home//x"},
    {"home_stops_at_dot", "/home/al.ex", "/home/<user>.ex"},
    // IPv4 addresses but loopback and the any address.
    {"ipv4", "Connecting to 10.0.0.5 now", "Connecting to <ip-redacted> now"},
    {"ipv4_with_port", "/192.168.1.20:51522", "/<ip-redacted>:51522"},
    {"loopback_kept", "bound to 127.0.0.1:25575", "bound to 127.0.0.1:25575"},
    {"any_address_kept", "RCON running on 0.0.0.0:25575", "RCON running on 0.0.0.0:25575"},
    {"invalid_address_counts", "999.300.1.1", "<ip-redacted>"},
    {"inside_word_kept", "v1.2.3.4b", "v1.2.3.4b"},
    {"three_groups_kept", "version 1.20.4", "version 1.20.4"},
    {"five_groups_first_four", "1.2.3.4.5", "<ip-redacted>.5"},
    {"loopback_then_address", "127.0.0.1.10.0.0.5", "127.0.0.1.<ip-redacted>"},
    {"longer_loopback_not_exact", "127.0.0.12", "<ip-redacted>"},
    {"four_digit_group_kept", "1234.1.1.1", "1234.1.1.1"},
    // Secrets in assignments keep their key as written.
    {"rcon_password", "rcon.password=abc", "rcon.password=<redacted>"},
    {"password_caps", "PASSWORD=Hunter2 next", "PASSWORD=<redacted> next"},
    {"secret_in_flag", "-Dserver.secret=s3cr3t", "-Dserver.secret=<redacted>"},
    {"empty_value_kept", "password= x", "password= x"},
    {"value_to_whitespace", "secret=a=b;c\td", "secret=<redacted>\td"},
    // Bearer and AUTH tokens of 15 characters or more.
    {"bearer_14_kept", "Authorization: Bearer abcdefghijklmn", "Authorization: Bearer abcdefghijklmn"},
    {"bearer_15", "Authorization: Bearer abcdefghijklmno", "Authorization: Bearer <token-redacted>"},
    {"auth_frame", "AUTH   eyJhbGciOi.JIUzI1-NiJ9_xyz", "AUTH <token-redacted>"},
    {"word_case_kept", "bearer ABCDEFGHIJKLMNOPQRST", "bearer <token-redacted>"},
    {"token_over_line_end", "Bearer\nabcdefghijklmnop\nnext", "Bearer <token-redacted>\nnext"},
    {"token_stops_at_other_characters", "Bearer abcdefghijklmnop/rest", "Bearer <token-redacted>/rest"},
    // Together, in order.
    {"spec_line", R"(Connecting to 10.0.0.5 as C:\Users\player1\server)",
     R"(Connecting to <ip-redacted> as C:\Users\<user>\server)"},
    {"address_as_password", "password=10.0.0.5", "password=<redacted>"},
    {"nothing_to_do", "[Server thread/INFO]: Done (2.1s)!", "[Server thread/INFO]: Done (2.1s)!"},
    {"empty", "", ""},
    // A removed token can leave an address standing free after it.
    {"address_behind_token", "Bearer abcdefghijklmno\u0663.2.3.4", "Bearer <token-redacted><ip-redacted>"},
    {"unicode_digits_address", "at \u0661.\u0662.3.4 now", "at <ip-redacted> now"},
    {"invalid_utf8_kept", "\xff 10.0.0.5 \xfe", "\xff <ip-redacted> \xfe"},
    {"crlf_kept", "a 10.1.1.1\r\nb\r\n", "a <ip-redacted>\r\nb\r\n"},
};

class Sanitize : public testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, RedactsPersonalDataAndSecrets) {
  const SanitizeCase& c = GetParam();
  // Held as an owned string because it is both the result to compare and the input of the second
  // pass.
  const std::string once = sanitize_log(c.text);
  EXPECT_EQ(once, c.sanitized);
  // The markers must survive another pass. `password=<redacted>` still looks like an assignment,
  // for example, so its value has to map to the same marker again.
  EXPECT_EQ(sanitize_log(once), once);
}

// The generator lambda replaces googletest's default index suffix, so a failure shows up as
// Cases/Sanitize and the row's name.
INSTANTIATE_TEST_SUITE_P(Cases, Sanitize, testing::ValuesIn(kSanitizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::server::services::crash_analyzer

// Runs the real executable in a temporary folder and watches what it does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/model/instance_config.hpp"
#include "core/model/server_properties.hpp"
#include "server/config/server_config.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/fake_upstream_process.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/loopback_listener.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/startup/panel_process.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;

// A run that answers its flags and ends, in a folder of its own.
struct FlagRun {
  // Stays -1 when the process misses the exit deadline or ends without an exit code, so neither
  // case can pass for one of the statuses 0, 1 or 2 that the tables expect.
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Starts out as true, so the folder has to be proven empty before a run can count as having left
  // nothing behind.
  bool touched = true;  // anything was created in its folder
};

// Copies out all that the callers compare, because the process and its folder are both gone on
// return. A timeout is reported with EXPECT, since ASSERT needs a function that returns void; the
// run then goes back with status -1 and fails the caller's check too.
FlagRun run_with_flags(const std::vector<std::string>& args) {
  TempDir dir;
  PanelProcess panel(dir.path(), {}, args);
  FlagRun run;
  auto ended = panel->wait_exit(kExitTimeout);
  EXPECT_TRUE(ended) << ended.error();
  if (ended) run.status = ended->exit_code.value_or(-1);
  run.out = panel->stdout_lines();
  run.err = panel->stderr_lines();
  // Looks at the folder once the run is over: a single file or empty subfolder left there sets
  // this to true, while something created and removed again during the run does not show.
  run.touched = !std::filesystem::is_empty(dir.path());
  return run;
}

// The rows also fix what wins when flags are combined: --startup-status next to an enable or
// uninstall flag gives the result of the action and no status line. The first row, for example,
// must end with 1 and print nothing on stdout.
TEST(Program, StartupFlagsAnswerAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--startup-status", "--enable-startup"},
       1,
       "",
       "Failed to enable Windows startup: Windows startup registration is only supported on Windows\n"},
      {{"--install-startup"},
       1,
       "",
       "Failed to enable Windows startup: Windows startup registration is only supported on Windows\n"},
      {{"--startup-status", "--uninstall-startup"}, 0, "Successfully disabled Dravik Server on Windows startup.\n", ""},
      {{"--disable-startup"}, 0, "Successfully disabled Dravik Server on Windows startup.\n", ""},
      {{"--startup-status"}, 0, "Windows startup status: DISABLED\n", ""},
  };
  for (const auto& c : cases) {
    // Only the first flag is named in a failure. The first, third and fifth rows all show
    // --startup-status here, so tell them apart by their expected status and text.
    SCOPED_TRACE(c.args.front());
    const auto run = run_with_flags(c.args);
    EXPECT_EQ(run.status, c.status);
    // The expected texts end in a newline although the output is kept as a list of lines, so the
    // comparison relies on joined() ending each line with one and giving an empty string for an
    // empty list.
    EXPECT_EQ(PanelProcess::joined(run.out), c.out);
    EXPECT_EQ(PanelProcess::joined(run.err), c.err);
    EXPECT_FALSE(run.touched);
  }
}

// Help ends with 0 on stdout, an unknown flag with 2 on stderr. The two-flag rows fix the
// precedence: -h wins over --startup-status, and a bad flag wins even when it comes after a valid
// one.
TEST(Program, HelpAndAnUnknownFlagPrintTheUsageAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, "Usage: dravik-server [--help]"},
      {{"-h", "--startup-status"}, 0, true, "Usage: dravik-server [--help]"},
      {{"--bogus"}, 2, false, "Unknown option '--bogus'"},
      {{"--startup-status", "-x"}, 2, false, "Unknown option '-x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto run = run_with_flags(c.args);
    EXPECT_EQ(run.status, c.status);
    const auto& shown = c.usage_on_stdout ? run.out : run.err;
    // Has to be an ASSERT, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), c.first_line);
    EXPECT_TRUE(any_line_contains(shown, "TOVRIN_DATA_DIR"));
    EXPECT_TRUE(any_line_contains(shown, "CURL_CA_BUNDLE"));
    // The other stream must stay silent. For "--startup-status -x" this shows that the bad flag is
    // found before the status is printed, not after.
    EXPECT_TRUE((c.usage_on_stdout ? run.err : run.out).empty());
    EXPECT_FALSE(run.touched);
  }
}

TEST(Program, FirstStartCreatesPrivateKeysAndSecondStartReusesThem) {
  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  auto data = dir / "server-data";
  // The callable gives `config` new ports in place, so `config` must outlive it, and a port should
  // be read from `config` only once expect_ready has returned.
  const auto new_ports = new_ports_for(config, dir, "server-data/config.json");
  std::string jwt_key;
  {
    PanelProcess panel(dir.path(), {});
    // A start again on new ports is a first start again too.
    panel.expect_ready([&] {
      // Keys left by a failed attempt would be reused by the next one, which would then not print
      // the "Generated new" line checked below. Removing a file that does not exist is no error,
      // so this also works if the attempt failed before writing them.
      std::filesystem::remove(data / "jwt-secret.key");
      std::filesystem::remove(data / "server_signing.key");
      new_ports();
    });
    EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "Generated new JWT signing secret at "));
    panel.expect_orderly_shutdown();
    jwt_key = read_file(data / "jwt-secret.key");
  }
  // The size is that of the whole file, so a key followed by a newline would read as 45 and fail.
  // The signing key's 64 below is just as strict.
  EXPECT_EQ(jwt_key.size(), 44u);
  EXPECT_EQ(tests::mode_of(data / "jwt-secret.key"), 0600u);
  EXPECT_EQ(read_file(data / "server_signing.key").size(), 64u);
  EXPECT_EQ(tests::mode_of(data / "server_signing.key"), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "mods"));
  EXPECT_TRUE(std::filesystem::is_directory(data / "server"));

  // Starts in the same folder once the first panel is out of scope, so what it finds there is what
  // the first run left behind.
  PanelProcess again(dir.path(), {});
  // The bare callable is used here, without the key removal of the first start: a retry must keep
  // the keys, as their reuse is what this half of the test is about.
  again.expect_ready(new_ports);
  EXPECT_FALSE(any_line_contains(again->stdout_lines(), "Generated new JWT signing secret"));
  again.expect_orderly_shutdown();
  EXPECT_EQ(read_file(data / "jwt-secret.key"), jwt_key);
}

TEST(Program, FreshDataDirectoryIsPrivate) {
  TempDir dir;
  // Only the path is named. The folder does not exist yet, so its mode is the one the panel gives
  // it and not one inherited from the test's setup.
  auto data = dir / "fresh";
  // The default ports may be taken on a developer's machine; a bind failure
  // still comes after the data directory was prepared.
  PanelProcess panel(dir.path(), {"TOVRIN_DATA_DIR=" + data.string()});
  auto ended = panel->wait_for_stdout("CurseForge", kStartTimeout);
  ASSERT_TRUE(ended) << ended.error();
  panel->kill(SIGTERM);
  // Only the end of the process is required, not an exit code: the panel may have ended by itself
  // on a taken port or through the SIGTERM, and both are fine here.
  ASSERT_TRUE(panel->wait_exit(kExitTimeout));
  EXPECT_EQ(tests::mode_of(data), 0700u);
  EXPECT_EQ(tests::mode_of(data / "config.json"), 0600u);
}

// The same .env serves two runs. The first has no TOVRIN_DATA_DIR in its environment and must take
// the folder from the file; the second sets the variable and must end up in the other folder.
TEST(Program, DotenvFromAParentFolderFillsOnlyWhatTheEnvironmentLacks) {
  TempDir dir;
  auto from_dotenv = dir / "from-dotenv";
  auto from_env = dir / "from-env";
  auto dotenv_config = free_port_config();
  auto env_config = free_port_config();
  dir.write("from-dotenv/config.json", server::config::serialize_server_config(dotenv_config));
  dir.write("from-env/config.json", server::config::serialize_server_config(env_config));
  // Mixes the forms the reader has to cope with: a comment line, an export prefix, double quotes
  // and single quotes. Quotes left in the value would change the path and break the "data dir:"
  // check. The chmod to 0600 below matters as well, since a file that group or others may write is
  // ignored.
  auto dotenv = dir.write(".env", "# panel settings\nexport TOVRIN_DATA_DIR=\"" + from_dotenv.string() +
                                      "\"\nCURSEFORGE_API_KEY='from-dotenv'\n");
  ::chmod(dotenv.c_str(), 0600);
  // Two levels below the .env, so finding it takes a climb through `work` and not just a look into
  // the direct parent.
  std::filesystem::create_directories(dir / "work/deeper");

  {
    PanelProcess panel(dir / "work/deeper", {});
    // The retry callable must rewrite the config of the folder this run is expected to use. With
    // the other folder's config, new ports would not reach the panel.
    panel.expect_ready(new_ports_for(dotenv_config, dir, "from-dotenv/config.json"));
    EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "data dir: " + from_dotenv.string()));
    EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "CurseForge API integration active"));
    panel.expect_orderly_shutdown();
  }
  {
    PanelProcess panel(dir / "work/deeper", {"TOVRIN_DATA_DIR=" + from_env.string()});
    panel.expect_ready(new_ports_for(env_config, dir, "from-env/config.json"));
    EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "data dir: " + from_env.string()));
    panel.expect_orderly_shutdown();
  }
}

TEST(Program, DotenvThatOthersMayWriteIsIgnored) {
  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  // The mode is set by the chmod below because the umask does not trim chmod, while it can take
  // the write bits for group and others away when a file is created.
  auto dotenv = dir.write(".env", "TOVRIN_DATA_DIR=" + (dir / "hijacked").string() + "\n");
  ::chmod(dotenv.c_str(), 0666);

  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "data dir: " + (dir / "server-data").string()));
  EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "it is writable by group or others"));
  panel.expect_orderly_shutdown();
  // Goes further than the log lines: the folder named in the ignored file must not even have been
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir / "hijacked"));
}

TEST(Program, EnvironmentOverridesAreNeverWrittenBack) {
  TempDir dir;
  auto data = dir / "server-data";
  // The folder `missing` is not created, so connecting fails in the same way on a machine where
  // Docker is running.
  const auto socket = dir / "missing" / "docker.sock";
  // The values are untidy on purpose: quotes around the key, and spaces and a capital in " Docker
  // ". The Docker error awaited below can only appear if the driver name is still recognised.
  PanelProcess panel(dir.path(),
                     {"CURSEFORGE_API_KEY=\"secret-key\"", "DRAVIK_EXECUTION_DRIVER= Docker ",
                      "TOVRIN_DATA_DIR=" + data.string(), "DOCKER_HOST=unix://" + socket.string()});
  // The defaults are written before the listener binds, whatever the port.
  auto driver = panel->wait_for_stdout("Failed to initialize Docker driver (Docker connect failed: Socket not found: " +
                                           socket.string() + "); falling back to native execution",
                                       kStartTimeout);
  ASSERT_TRUE(driver) << driver.error();
  panel->kill(SIGTERM);
  ASSERT_TRUE(panel->wait_exit(kExitTimeout));
  EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "CurseForge API integration active"));
  auto config = read_file(data / "config.json");
  EXPECT_NE(config.find("\"curseforgeApiKey\": \"\""), std::string::npos) << config;
  // The file must say native although the environment asked for Docker, just as the key above must
  // be empty although one was given.
  EXPECT_NE(config.find("\"executionDriver\": \"native\""), std::string::npos) << config;
  // Searches for the bare value without quotes or a field name, so the key is caught wherever in
  // the file it might turn up.
  EXPECT_EQ(config.find("secret-key"), std::string::npos);
}

TEST(Program, MalformedConfigIsLeftInPlaceAndDefaultsRun) {
  TempDir dir;
  auto data = dir / "server-data";
  // This is valid JSON with a number, but 8080.0 is a floating point value where an integer is
  // required. The test is thus about the type check and not about broken syntax.
  const std::string broken = "{\"webPort\": 8080.0}";
  dir.write("server-data/config.json", broken);
  PanelProcess panel(dir.path(), {});
  auto warning = panel->wait_for_stdout("Could not parse ", kStartTimeout);
  ASSERT_TRUE(warning) << warning.error();
  // wait_for_stdout hands back the line that matched, so the reason given further along in the
  // same line can be checked.
  EXPECT_NE(warning->find("falling back to defaults: invalid type: floating point `8080.0`, expected i32"),
            std::string::npos)
      << *warning;
  panel->kill(SIGTERM);
  ASSERT_TRUE(panel->wait_exit(kExitTimeout));
  // Compared byte for byte after the panel has ended, which also covers a write during shutdown:
  // the defaults it ran on must not replace the operator's text.
  EXPECT_EQ(read_file(data / "config.json"), broken);
}

TEST(Program, TakenAdminPortEndsStartupWithStatusOne) {
  TempDir dir;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port. getsockname below then
  // reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a listening IPv4 port cannot be bound again even with SO_REUSEADDR, so the panel is
  // refused whether or not it sets that option.
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);

  server::config::ServerConfig config;
  // The port is stored in network byte order. Port 8080 is 0x1F90; read without ntohs on a
  // little-endian machine it would come out as 0x901F, which is 36895.
  config.web_port = ntohs(addr.sin_port);
  dir.write("server-data/config.json", server::config::serialize_server_config(config));

  PanelProcess panel(dir.path(), {});
  // The blocker is closed only after this wait. Closing it earlier would free the port, and the
  // panel could then start normally.
  auto ended = panel->wait_exit(kExitTimeout);
  ::close(blocker);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exit_code, 1);
  ASSERT_FALSE(panel->stderr_lines().empty());
  EXPECT_TRUE(panel->stderr_lines().back().starts_with("Error: "));
  // The failed bind has to end startup before the server manager is up, so that no game server is
  // started by a panel that cannot be reached.
  EXPECT_FALSE(any_line_contains(panel->stdout_lines(), "Server manager ready"));
}

TEST(Program, FirstAdminSignsInWithThePasswordFromItsPrivateFile) {
  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  auto data = dir / "server-data";
  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  // Read after expect_ready, because a retry may have moved the panel to another port.
  const auto port = static_cast<std::uint16_t>(config.web_port);

  std::string password = read_file(data / "initial-admin-password");
  // The file ends in a newline that is not part of the password. The ASSERT makes sure that
  // pop_back removes just this newline and is not called on an empty string.
  ASSERT_TRUE(password.ends_with('\n'));
  password.pop_back();
  EXPECT_EQ(tests::mode_of(data / "initial-admin-password"), 0600u);
  EXPECT_EQ(tests::mode_of(data / "users.json"), 0600u);
  EXPECT_FALSE(any_line_contains(panel->stdout_lines(), password));

  // The control for what follows: the same request without a token gets 401, so the later 200 is
  // owed to the token.
  EXPECT_TRUE(tests::exchange(port, http_request("GET", "/api/auth/me")).starts_with("HTTP/1.1 401"));

  // Building the body through the JSON library escapes any quote or backslash the password might
  // hold.
  const std::string login = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const std::string reply =
      tests::exchange(port, http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  const auto token = nlohmann::json::parse(body_of(reply)).at("token").get<std::string>();

  const std::string me =
      tests::exchange(port, http_request("GET", "/api/auth/me", fmt::format("Authorization: Bearer {}\r\n", token)));
  EXPECT_TRUE(me.starts_with("HTTP/1.1 200")) << me;
  EXPECT_NE(me.find("admin"), std::string::npos) << me;

  // The public game port relays HTTP to the same interface.
  const std::string relayed = tests::exchange(static_cast<std::uint16_t>(config.public_port),
                                              http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  EXPECT_TRUE(relayed.starts_with("HTTP/1.1 200")) << relayed;
  panel.expect_orderly_shutdown();
}

// The kernel lets a program that names a kept port with SO_REUSEADDR take
// it: a panel that lost its admin port that way starts again on new ones.
TEST(Program, APanelThatLostItsPortStartsAgainOnNewOnes) {
  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  // Copied before the start, since `config` holds a different port once the panel has been moved.
  const auto lost = config.web_port;
  // Takes the port before the panel starts and, being declared first, is destroyed after it. The
  // first attempt therefore cannot get this port, and only the retry callable can lead to a ready
  // panel.
  LoopbackListener taken(static_cast<std::uint16_t>(lost));
  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  EXPECT_NE(config.web_port, lost);
  EXPECT_TRUE(tests::exchange(static_cast<std::uint16_t>(config.web_port), http_request("GET", "/api/auth/me"))
                  .starts_with("HTTP/1.1 401"));
  panel.expect_orderly_shutdown();
}

// With no upstream, the legacy server's first start fails before writing
// into its folder; a jar the operator then drops in runs as it is.
TEST(Program, ALegacyJarDroppedInAfterAFailedInstallStartsTheServer) {
  TempDir dir;
  auto config = free_port_config();
  config.minecraft_version = "1.20.1";
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  const auto data = dir / "server-data";
  PanelProcess panel(dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  const auto port = static_cast<std::uint16_t>(config.web_port);
  std::string password = read_file(data / "initial-admin-password");
  password.pop_back();
  const std::string login = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const std::string signed_in =
      tests::exchange(port, http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200")) << signed_in;
  const auto auth =
      fmt::format("Authorization: Bearer {}\r\n", nlohmann::json::parse(body_of(signed_in)).at("token").get<std::string>());

  const std::string failed = tests::exchange(port, http_request("POST", "/api/server/start", auth));
  EXPECT_FALSE(failed.starts_with("HTTP/1.1 200")) << failed;
  // The refusal has to name the full path for the jar, which is the very place where the fake jar
  // is put further down.
  EXPECT_NE(failed.find("place it at " + (data / "server/server.jar").string()), std::string::npos) << failed;
  // The failed install must not leave this marker behind in the folder where the operator's own
  // jar is about to go.
  EXPECT_FALSE(std::filesystem::exists(data / "server/.dravik_installing"));

  FakeServerSetup setup;
  // Taken from `config` after expect_ready, so the fake server is set up for the port of the
  // attempt that succeeded.
  setup.port = static_cast<std::uint16_t>(config.mc_port);
  prepare_fake_server(data / "server", setup);  // the operator's server.jar, and the fake's control file
  const std::string started = tests::exchange(port, http_request("POST", "/api/server/start", auth));
  ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool answered = false;
  // The query stands before the deadline check, so the server is asked at least once and
  // `answered` holds the latest result when the loop ends. A query may take up to a second, so the
  // loop can run slightly past the deadline.
  while (!(answered = query_fake_status(setup.port, 1s).has_value()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered) << "the dropped jar's server never came up";
  EXPECT_TRUE(std::filesystem::exists(data / "server/server.jar"));
  EXPECT_FALSE(std::filesystem::exists(data / "server/.replaced"));
  EXPECT_TRUE(tests::exchange(port, http_request("POST", "/api/server/stop", auth)).starts_with("HTTP/1.1 200"));
  panel.expect_orderly_shutdown();
}

TEST(Program, UnreadableUsersFileStopsStartup) {
  TempDir dir;
  dir.write("server-data/config.json", config_with_free_ports());
  // Cut off in the middle of the object. A malformed config.json gives way to defaults, but an
  // unreadable users file must end startup with 1.
  dir.write("server-data/users.json", "{\"admin\": ");
  PanelProcess panel(dir.path(), {});
  auto ended = panel->wait_exit(kExitTimeout);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exit_code, 1);
  EXPECT_TRUE(any_line_contains(panel->stderr_lines(), "Error: ")) << PanelProcess::joined(panel->stderr_lines());
  // The file must be left as it was, not replaced by a fresh one with a new administrator.
  EXPECT_EQ(read_file(dir / "server-data/users.json"), "{\"admin\": ");
}

// Two instances marked for auto-start and the legacy server: all start at
// boot, and SIGTERM stops every one of them before the panel exits 0.
TEST(Program, BootStartsServersAndSigtermStopsThemAll) {
  TempDir dir;
  auto config = free_port_config();
  config.auto_start_server = true;
  config.java_args = "-Xmx512M";
  auto data = dir / "server-data";
  std::vector<std::pair<std::filesystem::path, std::uint16_t>> servers;
  // The panel, the legacy server and both instances on free ports.
  const auto lay_ports = [&] {
    // Runs first because it gives `config` its new ports, and mc_port is read from there two lines
    // further down.
    new_ports_for(config, dir, "server-data/config.json")();
    prepare_fake_server(data / "server", FakeServerSetup{});
    // Assigned, not appended, so that a second call drops the ports of the failed attempt. The
    // checks below would otherwise query servers that were never started there.
    servers = {{data / "server", static_cast<std::uint16_t>(config.mc_port)}};
    for (const std::string id : {"alpha", "beta"}) {
      core::model::InstanceConfig instance;
      instance.id = id;
      instance.name = id;
      instance.minecraft_version = "1.20.1";
      instance.internal_mc_port = pick_free_port();
      instance.external_mc_port = pick_free_port();
      instance.java_args = "-Xmx512M";
      instance.auto_start = true;
      dir.write("server-data/instances/" + id + "/instance.json", core::model::serialize_instance_config(instance));
      prepare_fake_server(data / "instances" / id / "server", FakeServerSetup{});
      servers.emplace_back(data / "instances" / id / "server", static_cast<std::uint16_t>(instance.internal_mc_port));
    }
  };
  // The first layout has to be on disk before the panel starts. The same lambda then serves as the
  // retry callable, which keeps the config, the instance files and `servers` in step.
  lay_ports();

  PanelProcess panel(dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
  panel.expect_ready(lay_ports);
  // The auto-starts run beside start-up: their lines may come before or
  // after the ready line, in either order.
  for (const std::string id : {"alpha", "beta"}) {
    const std::string line = "Instance '" + id + "' started on internal port";
    // Searches the lines collected so far first, so the loop does not depend on wait_for_stdout
    // looking back at earlier output.
    if (any_line_contains(panel->stdout_lines(), line)) continue;
    auto started = panel->wait_for_stdout(line, kStartTimeout);
    ASSERT_TRUE(started) << started.error() << PanelProcess::joined(panel->stdout_lines());
  }
  for (const auto& [folder, port] : servers) {
    // The server opens its port once it has booted.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool answered = false;
    while (!(answered = query_fake_status(port, 1s).has_value()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered) << folder;
  }

  panel.expect_orderly_shutdown();
  for (const auto& [folder, port] : servers) {
    // The word "stop" in the recorded input shows that the server was asked to end through its
    // console and was not merely killed. The query below then shows that its port no longer
    // answers.
    const auto input = recorded_stdin(folder);
    EXPECT_NE(std::find(input.begin(), input.end(), "stop"), input.end()) << folder;
    EXPECT_FALSE(query_fake_status(port, 500ms)) << folder;
  }
}

// Whether any process works in `folder` (a zombie has no working folder).
bool process_works_in(const std::filesystem::path& folder) {
  // The cwd links in /proc hold resolved paths, so a temporary folder reached through a symlink
  // has to be resolved as well or nothing would match. canonical throws if the folder does not
  // exist, so callers must have created it.
  const auto wanted = std::filesystem::canonical(folder);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only folders with an all-digit name stand for processes: "4211" is looked at, "self" and
    // "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    // The link of another user's process, or of one that has just ended, cannot be read. The call
    // then gives an empty path, which does not equal `wanted`. The match is exact, so a process in
    // a subfolder does not count.
    if (std::filesystem::read_symlink(entry.path() / "cwd", unreadable) == wanted) return true;
  }
  return false;
}

// A panel killed outright takes its servers with it: they get SIGTERM (and
// save), instead of running on headless and holding their ports.
TEST(Program, ServersEndWhenThePanelIsKilled) {
  TempDir dir;
  auto config = free_port_config();
  auto data = dir / "server-data";
  // Lives outside the lambda, so that the port of the last layout can still be read from it once
  // the panel is ready.
  core::model::InstanceConfig instance;
  instance.id = "orphan";
  instance.name = "orphan";
  instance.minecraft_version = "1.20.1";
  instance.java_args = "-Xmx512M";
  instance.auto_start = true;
  const auto folder = data / "instances/orphan/server";
  // The panel and the instance on free ports.
  const auto lay_ports = [&] {
    new_ports_for(config, dir, "server-data/config.json")();
    instance.internal_mc_port = pick_free_port();
    instance.external_mc_port = pick_free_port();
    dir.write("server-data/instances/orphan/instance.json", core::model::serialize_instance_config(instance));
  };
  lay_ports();
  prepare_fake_server(folder, FakeServerSetup{});

  PanelProcess panel(dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
  panel.expect_ready(lay_ports);
  const auto port = static_cast<std::uint16_t>(instance.internal_mc_port);
  const auto booted_by = std::chrono::steady_clock::now() + kStartTimeout;
  while (!query_fake_status(port, 1s) && std::chrono::steady_clock::now() < booted_by) std::this_thread::sleep_for(50ms);
  // The loop above also ends at its deadline, so the server is asked once more and the test stops
  // here if it never came up.
  ASSERT_TRUE(query_fake_status(port, 1s)) << PanelProcess::joined(panel->stdout_lines());
  // Proves that the search in /proc finds this server while it runs. Without that, the later
  // result of false would say nothing.
  ASSERT_TRUE(process_works_in(folder));

  // SIGKILL cannot be caught, so the panel runs none of its shutdown code. Whatever ends the
  // server has to work without the panel's help at this point.
  panel->kill(SIGKILL);
  ASSERT_TRUE(panel->wait_exit(kExitTimeout));
  const auto gone_by = std::chrono::steady_clock::now() + kExitTimeout;
  while (process_works_in(folder) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_works_in(folder)) << "the server outlived the panel";
  EXPECT_FALSE(query_fake_status(port, 500ms));
}

// Signs in as the first administrator; the header to send with each call.
std::string admin_bearer(const std::filesystem::path& data, std::uint16_t port) {
  std::string password = read_file(data / "initial-admin-password");
  if (password.ends_with('\n')) password.pop_back();
  const std::string login = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const std::string reply =
      tests::exchange(port, http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // An empty header leaves the caller's next requests without a sign-in, so they fail at their own
  // status checks instead of here on parsing a reply that is not a login.
  if (!reply.starts_with("HTTP/1.1 200")) return {};
  return fmt::format("Authorization: Bearer {}\r\n", nlohmann::json::parse(body_of(reply)).at("token").get<std::string>());
}

// The lines of a server.properties text other than its level-seed lines.
std::vector<std::string> lines_but_seed(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may lack a newline: find then gives npos and the text's size takes its place.
    // "a=1\nlevel-seed=42\nb=2" has 21 characters; the lines end at 3, 17 and 21, start becomes 22
    // and the loop stops with "a=1" and "b=2". Blank lines in between are kept.
    const auto end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    if (!line.starts_with("level-seed=")) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A data folder with one world-less instance `id` whose server folder runs
// the fake game server, under settings the panel must give back as written.
struct EngineFolderPanel {
  TempDir dir;
  server::config::ServerConfig config = free_port_config();
  // Members are initialised in the order of their declaration, so `dir` has to stay above this
  // one.
  std::filesystem::path data = dir / "server-data";
  std::filesystem::path folder;
  std::uint16_t game_port = pick_free_port();
  std::string settings;

  EngineFolderPanel(const std::string& id, const fake_server::Modes& modes) {
    dir.write("server-data/config.json", server::config::serialize_server_config(config));
    core::model::InstanceConfig instance;
    instance.id = id;
    instance.name = id;
    instance.minecraft_version = "1.20.1";
    instance.internal_mc_port = game_port;
    instance.external_mc_port = pick_free_port();
    dir.write("server-data/instances/" + id + "/instance.json", core::model::serialize_instance_config(instance));
    folder = data / "instances" / id / "server";
    FakeServerSetup setup;
    setup.port = game_port;
    setup.modes = modes;
    prepare_fake_server(folder, setup);
    // The added comment and the oddly spaced motd line would not survive being parsed and written
    // out anew in a tidy form. They show whether the panel gives back the text itself and not just
    // the same settings.
    settings = read_file(folder / "server.properties") + "# kept as written\nmotd =  Spaced  \n";
    dir.write("server-data/instances/" + id + "/server/server.properties", settings);
  }

  std::uint16_t web_port() const { return static_cast<std::uint16_t>(config.web_port); }
  // The callable changes this object's `config`, so the object must outlive any panel started with
  // it. It leaves game_port alone, which stays as the constructor wrote it.
  std::function<void()> new_ports() { return new_ports_for(config, dir, "server-data/config.json"); }
  // `auth` is a complete header line with its line ending, as admin_bearer returns it, so the next
  // header can follow directly.
  std::string post(const std::string& auth, const std::string& path, std::string_view body) const {
    return tests::exchange(web_port(),
                           http_request("POST", path, auth + "Content-Type: application/json\r\n", body));
  }

  // The engine runs in the folder on a port of its own, and listens there.
  std::uint16_t expect_engine_running() const {
    EXPECT_TRUE(process_works_in(folder));
    // The engine's port is not known in advance, so it is read from the settings in the folder
    // while the engine runs. Call this before the panel is killed and started again, because the
    // next start puts the old settings back.
    const std::string text = read_file(folder / "server.properties");
    const auto engine_settings = core::model::parse_server_properties(text);
    const auto engine_port = engine_settings.value("server-port");
    EXPECT_TRUE(engine_port);
    // This function returns a value and so cannot use ASSERT. It gives 0 after the recorded
    // failure, before the missing value would be used.
    if (!engine_port) return 0;
    const auto number = static_cast<std::uint16_t>(std::stoi(std::string(*engine_port)));
    EXPECT_NE(number, game_port) << "the engine runs on a port of its own";
    EXPECT_TRUE(query_fake_status(number, 1s)) << "the engine listens while it runs";
    return number;
  }

  // SIGKILL of the panel takes the engine with it.
  void expect_engine_dies_with(PanelProcess& panel, std::uint16_t engine_port) const {
    panel->kill(SIGKILL);
    // A failed ASSERT leaves only this function. The calling test goes on, but is already marked
    // as failed.
    ASSERT_TRUE(panel->wait_exit(kExitTimeout));
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (process_works_in(folder) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(process_works_in(folder)) << "the engine outlived the panel";
    EXPECT_FALSE(query_fake_status(engine_port, 500ms)) << "the engine's port is still taken";
  }

  // The settings as written, with only the asked seed set.
  void expect_settings_back(std::string_view seed) const {
    const std::string restored = read_file(folder / "server.properties");
    // Compares the remaining lines in order, comments and spacing included. The seed is left out
    // on both sides because it is the one line allowed to differ, and it is checked separately
    // below.
    EXPECT_EQ(lines_but_seed(restored), lines_but_seed(settings)) << restored;
    EXPECT_NE(restored.find(fmt::format("level-seed={}", seed)), std::string::npos) << restored;
  }
};

// A panel killed while a terrain engine runs in an instance's own folder
// takes the engine with it, and the next start puts the instance's settings
// back (only the asked seed stays).
TEST(Program, AnEngineEndsWithAKilledPanelAndItsSettingsComeBack) {
  fake_server::Modes modes;
  // The engine keeps running after its stop: the panel dies while it waits for it.
  modes.ignore_stop = true;
  EngineFolderPanel panel_data("mapped", modes);
  const auto& folder = panel_data.folder;
  {
    PanelProcess panel(panel_data.dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
    panel.expect_ready(panel_data.new_ports());
    const auto auth = admin_bearer(panel_data.data, panel_data.web_port());
    const std::string started =
        panel_data.post(auth, "/api/instances/mapped/pregenerate", R"({"seed":"42","radiusBlocks":64})");
    ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started;
    const auto stopping_by = std::chrono::steady_clock::now() + kStartTimeout;
    // The recorded "stop" marks a fixed moment: the panel has asked the engine to end, and the
    // engine, which ignores this, is still running. Killing the panel earlier or later would test
    // another situation.
    const auto told_to_stop = [&] {
      const auto input = recorded_stdin(folder);
      return std::find(input.begin(), input.end(), "stop") != input.end();
    };
    while (!told_to_stop() && std::chrono::steady_clock::now() < stopping_by) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(told_to_stop()) << PanelProcess::joined(panel->stdout_lines());
    // Must come before the kill, which needs the engine's port to check that it is free again.
    const auto engine_port = panel_data.expect_engine_running();
    panel_data.expect_engine_dies_with(panel, engine_port);
  }

  PanelProcess next(panel_data.dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
  next.expect_ready(panel_data.new_ports());
  // Checked as soon as the panel is ready, so the settings have to be restored during startup and
  // not only at the next use of the instance.
  panel_data.expect_settings_back("42");
  next.expect_orderly_shutdown();
}

// A warm map engine running in a world-less instance's own folder dies with
// the panel, and the next start puts that folder's settings back; an orderly
// shutdown ends one as well.
TEST(Program, AWarmEngineEndsWithAKilledPanelAndItsSettingsComeBack) {
  EngineFolderPanel panel_data("warmed", {});
  const auto& folder = panel_data.folder;
  const std::string ensure_path = "/api/instances/warmed/world-map/session/ensure";
  {
    PanelProcess panel(panel_data.dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
    panel.expect_ready(panel_data.new_ports());
    const auto auth = admin_bearer(panel_data.data, panel_data.web_port());
    // The same request starts the session and is then repeated to ask for its state, so polling
    // needs no second endpoint.
    const auto ensure = [&] { return panel_data.post(auth, ensure_path, R"({"seed":"42"})"); };
    const std::string started = ensure();
    ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started;
    const auto ready_by = std::chrono::steady_clock::now() + kStartTimeout;
    while (ensure().find(R"("isReady":true)") == std::string::npos && std::chrono::steady_clock::now() < ready_by) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(ensure().find(R"("isReady":true)"), std::string::npos) << PanelProcess::joined(panel->stdout_lines());
    const auto engine_port = panel_data.expect_engine_running();
    panel_data.expect_engine_dies_with(panel, engine_port);
  }

  PanelProcess next(panel_data.dir.path(), {"TOVRIN_JAVA_HOME=" + fake_java_home().string()});
  next.expect_ready(panel_data.new_ports());
  panel_data.expect_settings_back("42");

  const auto auth = admin_bearer(panel_data.data, panel_data.web_port());
  // A seed other than the first one, so the last check can tell this session's result from the 42
  // that the restart left in the file.
  const std::string again = panel_data.post(auth, ensure_path, R"({"seed":"43"})");
  ASSERT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
  const auto running_by = std::chrono::steady_clock::now() + kStartTimeout;
  while (!process_works_in(folder) && std::chrono::steady_clock::now() < running_by) std::this_thread::sleep_for(20ms);
  // Waits only until the engine's process exists, not until the session is ready, so the shutdown
  // may meet an engine that is still booting.
  ASSERT_TRUE(process_works_in(folder));
  next.expect_orderly_shutdown();
  EXPECT_FALSE(process_works_in(folder)) << "the engine outlived the shutdown";
  // There is no further start this time: the orderly shutdown itself must have put the settings
  // back before the panel ended.
  panel_data.expect_settings_back("43");
}

// The real executable behind HTTPS_PROXY and CURL_CA_BUNDLE: it lists
// Fabric's loader versions, installs a Fabric instance (without its server
// software) from the fake hosts and starts it on the fake game server.
TEST(Program, InstallsAndStartsAFabricServerThroughTheOperatorsProxy) {
  TempDir canned;
  // The folders mirror host and URL path. The list sits in an index.json because its URL, ending
  // in 1.21.1, is also the folder that holds the launcher's path. Only one loader and one
  // installer version are offered, and the instance names none, so the panel has to arrive at
  // 0.16.5 and 1.0.1.
  canned.write("meta.fabricmc.net/v2/versions/loader/1.21.1/index.json", R"([{"loader":{"version":"0.16.5"}}])");
  canned.write("meta.fabricmc.net/v2/versions/installer", R"([{"version":"1.0.1"}])");
  // Plain text stands in for the jar, so the installed file can be compared with it word for word.
  canned.write("meta.fabricmc.net/v2/versions/loader/1.21.1/0.16.5/1.0.1/server/jar", "fabric launcher");
  TempDir work;
  auto upstream = FakeUpstreamProcess::start(canned.path(), work.path());
  ASSERT_TRUE(upstream) << upstream.error();

  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  // Ports of its own: a fresh registry's first ports are shared by every
  // test that creates an instance.
  dir.write("server-data/instances/fab1/instance.json",
            fmt::format(R"({{"id":"fab1","name":"Fab","internalMcPort":{},"externalMcPort":{},"minecraftVersion":"1.21.1",
                           "modLoader":{{"type":"fabric","version":""}},"javaArgs":"-Xmx64M"}})",
                        pick_free_port(), pick_free_port()));
  auto env = upstream->environment();
  env.push_back("TOVRIN_JAVA_HOME=" + fake_java_home().string());
  PanelProcess panel(dir.path(), env);
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  const auto port = static_cast<std::uint16_t>(config.web_port);
  std::string password = read_file(dir / "server-data/initial-admin-password");
  password.pop_back();
  const auto login = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const auto signed_in =
      tests::exchange(port, http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200")) << signed_in;
  const auto bearer =
      fmt::format("Authorization: Bearer {}\r\n", nlohmann::json::parse(body_of(signed_in)).at("token").get<std::string>());
  const auto call = [&](std::string_view method, std::string_view path, std::string_view body = {}) {
    // The bearer line already ends in a line break, so another header can be appended. Calls
    // without a body go out without a content type.
    const auto headers = body.empty() ? bearer : bearer + "Content-Type: application/json\r\n";
    return tests::exchange(port, http_request(method, path, headers, body));
  };

  const auto loaders = call("GET", "/api/versions/loaders?loader=fabric&mcVersion=1.21.1");
  ASSERT_TRUE(loaders.starts_with("HTTP/1.1 200")) << loaders;
  // The whole body is compared, so the order of the keys counts as well. With a single version on
  // offer, the recommended one must be the same as the only entry in the list.
  EXPECT_EQ(body_of(loaders), R"({"loader":"fabric","mcVersion":"1.21.1","recommended":"0.16.5","versions":["0.16.5"]})");

  const std::string id = "fab1";
  // The EULA is accepted before the start is requested, and a refusal stops the test here.
  ASSERT_TRUE(call("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").starts_with("HTTP/1.1 200"));
  const auto started = call("POST", "/api/instances/" + id + "/start");
  ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started << PanelProcess::joined(panel->stdout_lines());
  const auto server_dir = dir / "server-data/instances" / id / "server";
  EXPECT_EQ(read_file(server_dir / "server.jar"), "fabric launcher");
  EXPECT_TRUE(std::filesystem::exists(server_dir / ".dravik_installed.json"));
  bool booted = false;
  // At most 300 rounds with pauses of 100 ms, so about 30 seconds plus the time of the requests.
  // The pause is skipped once the instance reports that it has booted.
  for (int i = 0; i < 300 && !booted; ++i) {
    booted = body_of(call("GET", "/api/instances/" + id)).find(R"("booted":true)") != std::string::npos;
    if (!booted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(booted);
  const auto log = upstream->log_lines();
  // Shows that the launcher really came from the fake host and was answered with 200. The content
  // of server.jar alone would not tell how it got there.
  EXPECT_NE(std::find(log.begin(), log.end(), "GET meta.fabricmc.net/v2/versions/loader/1.21.1/0.16.5/1.0.1/server/jar 200"),
            log.end());
  EXPECT_TRUE(call("POST", "/api/instances/" + id + "/stop").starts_with("HTTP/1.1 200"));
  panel.expect_orderly_shutdown();
}

}  // namespace
}  // namespace dravik::tests

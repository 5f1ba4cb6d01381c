// The settings, status and legacy-server endpoints behind the real router on
// a loopback listener: what the client reads and sends, and what each
// request leaves in config.json, bom.json and server.properties.

#include "server/web/controllers/settings/settings_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "server/config/overrides.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/controllers/settings/curseforge_key_mask.hpp"
#include "server/web/http/http_listener.hpp"
#include "server/web/routing/route_adapters.hpp"
#include "server/web/views/instance_view.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"

namespace dravik::tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = server::web;
namespace net = core::net;
using web::controllers::settings::LegacyServerControl;

// The guard in serve() accepts just this token, and send() attaches it unless told not to.
constexpr std::string_view kToken = "settings-test-token";
// The order matters: the refusal message lists the loaders in this sequence and is compared in
// full.
constexpr std::string_view kAllowedLoaders = "forge, neoforge, fabric, quilt, vanilla";

// The legacy server as the status and start/stop routes see it.
struct FakeLegacyServer {
  // The members are atomic because the route handlers change them on the server's threads while
  // the test thread sets and reads them.
  std::atomic<bool> running{false};
  std::atomic<std::int32_t> exit_code{-1};
  std::atomic<int> stops{0};

  // Each callback captures the shared pointer instead of `this`, so the fake stays alive for as
  // long as the routes hold the control, whatever happens to the world's own pointer.
  LegacyServerControl control(const std::shared_ptr<FakeLegacyServer>& self) {
    return LegacyServerControl{
        .start = [self]() -> asio::awaitable<std::expected<void, std::string>> {
          // exchange() sets the flag and returns its old value in one step, so of two simultaneous
          // starts just one sees false and succeeds. The other gets the text that the route sends
          // back with 409.
          if (self->running.exchange(true)) co_return std::unexpected(std::string("Server is already running"));
          co_return std::expected<void, std::string>{};
        },
        .stop = [self]() -> asio::awaitable<void> {
          // Counts each call, even when nothing was running, so tests can tell a stop that reached
          // the server from one that was refused earlier.
          ++self->stops;
          self->running = false;
          co_return;
        },
        .running = [self] { return self->running.load(); },
        .exit_code = [self] { return self->exit_code.load(); },
    };
  }
};

// A data directory with default settings (mcPort 25566, publicPort 25565,
// webPort 25564), the registry, the legacy console and manifest, and the
// routes served on 127.0.0.1.
class SettingsWorld {
 public:
  // Prepares only what is needed before serving. The config store already works here, so
  // configure() may be used before serve().
  SettingsWorld() {
    fs::create_directories(registry_.dir() / "server");
    store_ = registry_.options().config;
    workers_ = std::make_shared<core::concurrency::WorkerPool>(2, 64);
    console_ = server::process::new_server_console(std::nullopt);
  }
  // Does nothing unless serve() created the server. The order runs from outside in: no new
  // requests, then the workers, then the io_context, and last the threads. Dropping work_ and
  // stopping io_ is what lets run() return; without the joins, destroying a running std::thread
  // would terminate the program.
  ~SettingsWorld() {
    if (server_) {
      server_->stop();
      workers_->shutdown();
      registry_.shut_down_workers();
      work_.reset();
      io_.stop();
      for (auto& thread : threads_) thread.join();
    }
  }

  // Records are written before this; the routes see the registry as scanned.
  void serve() {
    // Opening the registry here, not in the constructor, lets a test write instance records first
    // and have them found.
    instances_ = registry_.open();
    server::AppState state;
    state.config = store_;
    state.instances = instances_;
    state.console = console_;
    state.bom = std::make_shared<server::services::BomStore>(registry_.dir() / "bom.json", nullptr, workers_);
    state.workers = workers_;
    // Kept so that bom() shows the same store the routes write to.
    bom_ = state.bom;

    // Compares the whole header, scheme included, so a missing header and a wrong token both give
    // the same 401. An accepted request is always the user "admin".
    auto guard = web::routing::guard_from<web::guard::CurrentUser>(
        [](const web::http::Request& request) -> std::expected<web::guard::CurrentUser, web::http::Response> {
          const std::string_view sent = request["Authorization"];
          if (sent != "Bearer " + std::string(kToken)) {
            return std::unexpected(web::routing::plain_text_response(401, "Authentication required.", request.version()));
          }
          return web::guard::CurrentUser{.username = "admin", .jti = "session", .exp = 0};
        });
    web::routing::AdminRouterBuilder builder(std::move(guard));
    // Feeds the routes from env_ in place of the process environment, so the machine's own keys
    // cannot change a result. A variable set to an empty string is returned as empty, not as
    // absent, and one of the key cases depends on that difference.
    auto env = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(env_mutex_);
      const auto found = env_.find(std::string(name));
      return found == env_.end() ? std::nullopt : std::optional(found->second);
    };
    web::controllers::settings::register_settings_routes(builder, state, legacy_->control(legacy_), env);
    auto router = builder.build(web::routing::RootSettings{});
    if (!router) throw std::runtime_error(router.error());
    // Port 0 lets the system choose a free port; send() asks the server for the real one.
    auto acceptor = web::http::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<web::http::HttpServer>(io_.get_executor(), std::move(*acceptor), (*router)->service());
    server_->start();
    // Two threads serve requests while the test thread blocks in send(). The work guard keeps
    // run() from returning between requests.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Sends one request and returns whatever status comes back. With no body there is no
  // Content-Type header either, which the 415 check relies on. A transport failure fails the test
  // but returns an empty response, so the caller goes on to its own checks instead of reading a
  // missing value.
  net::HttpResponse send(std::string method, std::string_view path, std::optional<std::string> json_body = {},
                         bool signed_in = true) {
    std::vector<net::HttpHeader> headers;
    if (signed_in) headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
    if (json_body) headers.push_back({"Content-Type", "application/json"});
    net::HttpClientOptions options;
    options.proxy = "";
    options.total_timeout = std::chrono::seconds(20);
    net::HttpClient client(options);
    auto response = client.request({.method = std::move(method),
                                    .url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path),
                                    .headers = std::move(headers),
                                    .body = json_body.value_or("")},
                                   1 << 20);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(net::HttpResponse{});
  }

  net::HttpResponse update(std::string body, std::string method = "POST", std::string_view path = "/api/config") {
    return send(std::move(method), path, std::move(body));
  }

  // Like any GET of the settings, this can create server.properties when it is absent, so check
  // for a missing file before calling it.
  nlohmann::json settings() {
    const auto reply = send("GET", "/api/settings");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }

  // Takes the lock because a request may be reading the map on a server thread. Can be called
  // before or after serve().
  void set_env(std::string name, std::string value) {
    std::lock_guard lock(env_mutex_);
    env_[std::move(name)] = std::move(value);
  }

  // Sets the configured key and saves config.json.
  void configure(const std::function<void(server::config::ServerConfig&)>& change) {
    // A failed ASSERT returns from this helper only; the calling test carries on, marked as
    // failed.
    ASSERT_TRUE(store_->update_server_config(change));
  }

  fs::path path(std::string_view name) const { return registry_.dir() / name; }
  fs::path properties_path() const { return store_->server_properties(); }
  // Returns nullopt for an absent file and an empty string for an empty one, so comparing two
  // results also catches a file that was created or removed.
  std::optional<std::string> file(std::string_view name) const {
    const auto at = path(name);
    return fs::exists(at) ? std::optional(read_file(at)) : std::nullopt;
  }

  RegistryFixture& registry() { return registry_; }
  server::config::ConfigStore& store() { return *store_; }
  // Valid only after serve(), which sets bom_; before that the pointer is null. The same holds for
  // instances() below.
  server::services::BomStore& bom() { return *bom_; }
  server::instance::InstanceManager& instances() { return *instances_; }
  server::process::ServerConsole& console() { return *console_; }
  FakeLegacyServer& legacy() { return *legacy_; }

 private:
  // Members are destroyed from last to first, so the registry and its directory, declared first,
  // outlive the stores, the server and the threads that use them.
  RegistryFixture registry_;
  std::shared_ptr<server::config::ConfigStore> store_;
  std::shared_ptr<core::concurrency::WorkerPool> workers_;
  std::shared_ptr<server::process::ServerConsole> console_;
  std::shared_ptr<server::instance::InstanceManager> instances_;
  std::shared_ptr<server::services::BomStore> bom_;
  std::shared_ptr<FakeLegacyServer> legacy_ = std::make_shared<FakeLegacyServer>();
  // Guards env_, which the test thread fills and the routes' lookup reads.
  std::mutex env_mutex_;
  std::map<std::string, std::string> env_;

  asio::io_context io_;
  // Must stay below io_, since it is built from its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

// What a refused request must leave alone.
struct Snapshot {
  std::optional<std::string> config_json;
  std::optional<std::string> bom_json;
  std::optional<std::string> properties;
  // The settings in memory, kept beside the file contents so that an update which took effect
  // without being saved is noticed as well.
  server::config::ServerConfig held;

  static Snapshot of(SettingsWorld& world) {
    return Snapshot{world.file("config.json"), world.file("bom.json"), world.file("server/server.properties"),
                    world.store().current_server_config()};
  }
  // Takes a second snapshot and compares it field by field, so a failure names the part that
  // changed.
  void expect_unchanged(SettingsWorld& world) const {
    const Snapshot now = of(world);
    EXPECT_EQ(now.config_json, config_json);
    EXPECT_EQ(now.bom_json, bom_json);
    EXPECT_EQ(now.properties, properties);
    EXPECT_TRUE(now.held == held);
  }
};

// A world with config.json, bom.json and server.properties on disk.
void write_all_files(SettingsWorld& world) {
  // One request is enough for all three files: the title goes to config.json and bom.json, and the
  // property creates server.properties. Without this a refusal test would compare absent files
  // with absent files.
  ASSERT_EQ(world.update(R"({"serverTitle":"Before","serverProperties":{"pvp":"true"}})").status, 200);
  ASSERT_TRUE(world.file("config.json") && world.file("bom.json") && world.file("server/server.properties"));
}

TEST(SettingsReadTest, ShowsTheConfiguredKeyMaskedAndWhetherOneIsInEffect) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> env;
    std::string shown;
    bool active;
  };
  // The tail is shown only for keys longer than four bytes after trimming: "abcd" gives "****",
  // "abcde" gives "****bcde". A key from the environment counts as active but is never shown. In
  // the last row CURSEFORGE_API_KEY is set but empty, and it still takes precedence over the other
  // variable, so no key is in effect.
  const std::vector<Case> cases = {
      {"", {}, "", false},
      {" \t ", {}, "", false},
      {"abcd", {}, "****", true},
      {"abcde", {}, "****bcde", true},
      {"  abcdefgh \n", {}, "****efgh", true},
      // The last four bytes would begin inside "é": the tail starts at "€".
      {"abcd\xC3\xA9\xE2\x82\xAC", {}, "****\xE2\x82\xAC", true},
      {"", {{"CURSEFORGE_API_KEY", "from-env"}}, "", true},
      {"", {{"TOVRIN_CURSEFORGE_API_KEY", " 'quoted' "}}, "", true},
      {"", {{"CURSEFORGE_API_KEY", ""}, {"TOVRIN_CURSEFORGE_API_KEY", "hidden"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key '" + c.configured + "'");
    // Each case gets its own world, because the key and the variables would otherwise carry over.
    SettingsWorld world;
    for (const auto& [name, value] : c.env) world.set_env(name, value);
    world.configure([&c](auto& config) { config.curseforge_api_key = c.configured; });
    world.serve();
    const auto settings = world.settings();
    EXPECT_EQ(settings["curseforgeApiKey"], c.shown);
    EXPECT_EQ(settings["curseforgeActive"], c.active);
    // Calls the mask function directly as well, to tie the route's answer to it.
    EXPECT_EQ(web::controllers::settings::mask_curseforge_key(c.configured), c.shown);
  }
}

TEST(SettingsReadTest, AnswersEveryReportedSettingInByteOrderAndCreatesTheMissingPropertiesFile) {
  SettingsWorld world;
  // Forge and auto-start are set so that the reply shows configured values next to the defaults.
  world.configure([](auto& config) {
    config.mod_loader = {"forge", "47.2.0", "https://maven.example/forge.jar"};
    config.auto_start_server = true;
  });
  world.serve();
  // Confirms that opening the world did not write the file, so the one found below comes from the
  // GET.
  ASSERT_FALSE(world.file("server/server.properties"));

  const auto reply = world.send("GET", "/api/config");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // Compared as text, because parsing would hide the member order. The properties follow the same
  // byte order in the reply, "motd" before "server-port", although the file holds them the other
  // way round.
  EXPECT_EQ(reply.body,
            R"({"autoStartServer":true,"curseforgeActive":false,"curseforgeApiKey":"","javaArgs":"-Xms2G -Xmx4G",)"
            R"("mcPort":25566,"minecraftVersion":"1.21.4","modLoader":{"loaderJarUrl":"https://maven.example/forge.jar",)"
            R"("type":"forge","version":"47.2.0"},"publicPort":25565,)"
            R"("serverProperties":{"motd":"My Minecraft Server","server-port":"25566"},)"
            R"("serverTitle":"My Minecraft Server"})");
  EXPECT_EQ(world.file("server/server.properties"), "server-port=25566\nmotd=My Minecraft Server");
  // The first GET created the file and this one reads it back, so equal bodies show that both
  // paths agree and that creating and reading give the same values.
  EXPECT_EQ(world.send("GET", "/api/settings").body, reply.body);
}

TEST(SettingsReadTest, APropertiesFileThatCannotBeReadIsShownEmptyAndNeverReplaced) {
  SettingsWorld world;
  world.serve();
  // The bytes FF and FE never occur in valid UTF-8, so the file exists but cannot be decoded. It
  // must not be treated like a missing one, which would be created anew.
  const std::string not_utf8 = "motd=\xFF\xFE\nserver-port=1";
  world.registry().dir().write("server/server.properties", not_utf8);

  EXPECT_EQ(world.settings()["serverProperties"], nlohmann::json::object());
  EXPECT_EQ(world.file("server/server.properties"), not_utf8);

  // An update still saves the configuration and the manifest, then fails on the file.
  const auto reply = world.update(R"({"serverTitle":"Kept","serverProperties":{"pvp":"false"}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, std::make_error_code(std::errc::illegal_byte_sequence).message());
  EXPECT_EQ(world.file("server/server.properties"), not_utf8);
  EXPECT_EQ(world.store().current_server_config().server_title, "Kept");
  EXPECT_EQ(world.bom().current().value().server_title, "Kept");
}

TEST(SettingsUpdateTest, TheMaskSentBackKeepsTheKeyAnythingElseReplacesIt) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  // Four leading asterisks, after trimming, mean "unchanged", whatever follows them; the tail is
  // not compared with the stored key. Three asterisks are an ordinary new key, and an empty or
  // blank value clears the old one.
  const std::vector<Case> cases = {
      {"****5678", "secret-12345678"},
      {"****", "secret-12345678"},
      {"  ****anything  ", "secret-12345678"},
      {"***", "***"},
      {"  fresh-key \t", "fresh-key"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sent '" + c.sent + "'");
    SettingsWorld world;
    world.configure([](auto& config) { config.curseforge_api_key = "secret-12345678"; });
    world.serve();
    const auto reply = world.update(nlohmann::json{{"curseforgeApiKey", c.sent}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(world.store().current_server_config().curseforge_api_key, c.stored);
    // Checks the disk as well as memory, because the store holds both.
    EXPECT_EQ(nlohmann::json::parse(*world.file("config.json"))["curseforgeApiKey"], c.stored);
    // Only manifest fields touch bom.json.
    EXPECT_FALSE(world.file("bom.json"));
  }
}

TEST(SettingsUpdateTest, TitleVersionAndLoaderGoToTheConfigurationAndTheManifest) {
  SettingsWorld world;
  world.serve();
  // Only the loader type is normalised: " Fabric " becomes "fabric", while the title and the Java
  // arguments keep their spaces. The unknown member is ignored rather than refused.
  const auto reply = world.update(
      R"({"serverTitle":"  Spaced  ","minecraftVersion":"1.20.1","modLoader":{"type":" Fabric "},)"
      R"("javaArgs":" -Xmx1G ","autoStartServer":true,"unknownMember":[1,2]})");
  ASSERT_EQ(reply.status, 200) << reply.body;

  const auto config = world.store().current_server_config();
  EXPECT_EQ(config.server_title, "  Spaced  ");
  EXPECT_EQ(config.minecraft_version, "1.20.1");
  EXPECT_EQ(config.mod_loader, (core::model::ModLoaderInfo{"fabric", "", std::nullopt}));
  EXPECT_EQ(config.java_args, " -Xmx1G ");
  EXPECT_TRUE(config.auto_start_server);
  // An omitted version is stored as an empty string, but an omitted jar URL leaves no member at
  // all.
  EXPECT_EQ(nlohmann::json::parse(*world.file("config.json"))["modLoader"],
            (nlohmann::json{{"type", "fabric"}, {"version", ""}}));

  const auto manifest = world.bom().current().value();
  EXPECT_EQ(manifest.server_title, "  Spaced  ");
  EXPECT_EQ(manifest.minecraft_version, "1.20.1");
  EXPECT_EQ(manifest.mod_loader, config.mod_loader);

  // A loader with a jar: the manifest follows, the other fields stay.
  ASSERT_EQ(world.update(R"({"modLoader":{"type":"neoforge","version":"21.1.1","loaderJarUrl":"https://x.example/l.jar"}})")
                .status,
            200);
  // The title was not in the second request, so finding it here shows that the manifest was
  // updated in place and not rebuilt from the request.
  const auto again = world.bom().current().value();
  EXPECT_EQ(again.server_title, "  Spaced  ");
  EXPECT_EQ(again.mod_loader, (core::model::ModLoaderInfo{"neoforge", "21.1.1", "https://x.example/l.jar"}));
}

TEST(SettingsUpdateTest, AnUnknownLoaderIsRefusedAndNothingChanges) {
  SettingsWorld world;
  world.serve();
  write_all_files(world);
  const Snapshot before = Snapshot::of(world);

  // The title and the arguments are valid on their own, so the unchanged snapshot proves that the
  // loader is checked before any member is applied. The message quotes the type as sent, with its
  // trailing space.
  const auto reply = world.update(R"({"serverTitle":"After","javaArgs":"-Xmx8G","modLoader":{"type":"Paper "}})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Invalid mod loader 'Paper '. Allowed loaders: " + std::string(kAllowedLoaders));
  before.expect_unchanged(world);

  // An empty type is refused like an unknown one, here through the other path and method. The
  // snapshot from before the first request still applies, because neither request may change
  // anything.
  const auto empty = world.update(R"({"modLoader":{"type":""}})", "PATCH", "/api/settings");
  EXPECT_EQ(empty.body, "Invalid mod loader ''. Allowed loaders: " + std::string(kAllowedLoaders));
  before.expect_unchanged(world);
}

TEST(SettingsUpdateTest, BodiesOfTheWrongShapeAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string body;
    unsigned status;
  };
  // 422 is for valid JSON that does not fit, including a member given twice; 400 is for text that
  // does not parse, as in the last row.
  const std::vector<Case> cases = {
      {R"({"modLoader":{"version":"1.0"}})", 422},
      {R"({"serverProperties":{"motd":5}})", 422},
      {R"({"serverProperties":{"motd":null}})", 422},
      {R"({"serverProperties":["motd"]})", 422},
      {R"({"autoStartServer":"yes"})", 422},
      {R"({"javaArgs":"-Xmx1G","javaArgs":"-Xmx2G"})", 422},
      {R"(["title"])", 422},
      {R"({"serverTitle":)", 400},
  };
  // One world serves all the cases: each refusal must leave it as it was, so the same snapshot
  // fits the next case.
  SettingsWorld world;
  world.serve();
  write_all_files(world);
  const Snapshot before = Snapshot::of(world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = world.update(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    before.expect_unchanged(world);
  }
  // No body means no Content-Type header, and that is refused with 415.
  const auto untyped = world.send("PUT", "/api/config", std::nullopt);
  EXPECT_EQ(untyped.status, 415);
  before.expect_unchanged(world);
}

TEST(SettingsUpdateTest, PropertiesThatTheGameWouldMisreadAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string properties;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"bad key":"v"})", R"(Property key "bad key" may only contain letters, digits, '.', '_' and '-'.)"},
      {R"({"":"v"})", "Property keys must not be empty."},
      {R"({"level-name":"x","motd":"two\nlines"})", "Property values must not contain line breaks."},
      {R"({"motd":"carriage\rreturn"})", "Property values must not contain line breaks."},
      {R"({"motd":"ends in \\"})", "Property values must not end in a single backslash."},
  };
  SettingsWorld world;
  world.serve();
  write_all_files(world);
  const Snapshot before = Snapshot::of(world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    // The valid title goes along to show that the properties are checked before the configuration
    // is saved.
    const auto reply = world.update(R"({"serverTitle":"After","serverProperties":)" + c.properties + "}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.message);
    before.expect_unchanged(world);
  }
}

TEST(SettingsUpdateTest, PropertiesAreAppendedOrRewrittenWhereTheGameReadsThem) {
  SettingsWorld world;
  world.serve();
  // Comments, order and the repeated key must survive an update, so the file is written by hand
  // with "motd" twice.
  world.registry().dir().write("server/server.properties", "# kept\nmotd=First\npvp=true\nmotd=Second\n");

  ASSERT_EQ(world.update(R"({"serverProperties":{"motd":"Third","difficulty":"hard","allow-flight":"true"}})").status,
            200);
  // A key held twice: its last line is the one the game reads, so that one changes.
  EXPECT_EQ(world.file("server/server.properties"),
            "# kept\nmotd=First\npvp=true\nmotd=Third\nallow-flight=true\ndifficulty=hard");
  // The repeated key appears once, with the value of its last line.
  EXPECT_EQ(world.settings()["serverProperties"],
            (nlohmann::json{{"allow-flight", "true"}, {"difficulty", "hard"}, {"motd", "Third"}, {"pvp", "true"}}));
  // Properties alone do not concern the manifest, so it is not created.
  EXPECT_FALSE(world.file("bom.json"));
}

TEST(SettingsUpdateTest, TheFirstUpdateWithPropertiesCreatesTheFileFromTheNewSettings) {
  SettingsWorld world;
  world.serve();
  // An empty set of properties changes nothing and must not create the file.
  ASSERT_EQ(world.update(R"({"serverProperties":{}})").status, 200);
  EXPECT_FALSE(world.file("server/server.properties"));

  // The file is created from the settings as they are after this update, so "motd" carries the new
  // title with its line break turned into a space. The sent property is then added below.
  ASSERT_EQ(world.update(R"({"serverTitle":"Two\nLines","serverProperties":{"pvp":"false"}})").status, 200);
  EXPECT_EQ(world.file("server/server.properties"), "server-port=25566\nmotd=Two Lines\npvp=false");
}

TEST(SettingsUpdateTest, EveryMethodOnEitherPathAppliesTheSamePartialUpdate) {
  const std::string body =
      R"({"javaArgs":"-Xmx1G","autoStartServer":true,"serverTitle":"Same","serverProperties":{"pvp":"false"}})";
  // Filled by the first of the six combinations; the others are compared with it, so the files
  // must match byte for byte.
  std::optional<std::string> config_json;
  std::optional<std::string> properties;
  for (std::string_view path : {"/api/config", "/api/settings"}) {
    for (std::string method : {"POST", "PUT", "PATCH"}) {
      SCOPED_TRACE(method + " " + std::string(path));
      SettingsWorld world;
      // Differs from the default 1.21.4, so an update that reset unsent members would be noticed.
      world.configure([](auto& config) { config.minecraft_version = "1.19.2"; });
      world.serve();
      const auto reply = world.update(body, method, path);
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, R"({"ok":true})");
      // Unsent members keep their values.
      EXPECT_EQ(world.store().current_server_config().minecraft_version, "1.19.2");
      if (!config_json) {
        config_json = world.file("config.json");
        properties = world.file("server/server.properties");
      }
      EXPECT_EQ(world.file("config.json"), config_json);
      EXPECT_EQ(world.file("server/server.properties"), properties);
    }
  }
  // Equal results could all be equally wrong, so the shared content is also checked against a
  // fixed text.
  EXPECT_EQ(properties, "server-port=25566\nmotd=Same\npvp=false");
}

TEST(SettingsUpdateTest, AConfigurationThatCannotBeSavedIsNotPutInEffect) {
  SettingsWorld world;
  world.serve();
  write_all_files(world);
  const Snapshot before = Snapshot::of(world);
  // Declared outside the block so that the reply outlives the limit, which covers the request only
  // and is gone before the checks run.
  net::HttpResponse reply;
  {
    const FileSizeLimit limit(16);
    reply = world.update(R"({"serverTitle":"Unsaved","serverProperties":{"pvp":"false"}})");
  }
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with("Could not write ")) << reply.body;
  // Covers the settings in memory too: the new title must not be in use when its save failed, and
  // neither the manifest nor the properties may have moved ahead.
  before.expect_unchanged(world);
}

TEST(StatusTest, WithoutAnActiveInstanceTheLegacyServerIsReported) {
  SettingsWorld world;
  world.serve();
  // The exit code of -1 is the fake's initial value, passed through unchanged.
  EXPECT_EQ(world.send("GET", "/api/status").body,
            R"({"exitCode":-1,"mcPort":25566,"onlinePlayers":[],"publicPort":25565,"running":false,"webPort":25564})");

  world.legacy().running = true;
  world.legacy().exit_code = 3;
  // Players are found by reading console lines. "Alex" and "alex" count as two players, and the
  // list is sorted by byte, so both come before "zed".
  world.console().push_line("[12:00:00] [Server thread/INFO]: zed joined the game");
  world.console().push_line("[12:00:01] [Server thread/INFO]: Alex joined the game");
  world.console().push_line("[12:00:02] [Server thread/INFO]: alex joined the game");
  EXPECT_EQ(world.send("GET", "/api/status").body,
            R"({"exitCode":3,"mcPort":25566,"onlinePlayers":["Alex","alex","zed"],"publicPort":25565,)"
            R"("running":true,"webPort":25564})");
}

TEST(StatusTest, AnActiveInstanceIsReportedWithItsLiveState) {
  SettingsWorld world;
  // The records must exist before serve() scans them. No instance is made active here, yet the
  // first status below already reports "alpha".
  world.registry().write_record("alpha", R"({"id": "alpha", "name": "Alpha", "internalMcPort": 25700,
      "externalMcPort": 25570})");
  world.registry().write_record("beta", R"({"id": "beta", "name": "Beta", "internalMcPort": 25701,
      "externalMcPort": 25571})");
  world.serve();
  // Set so that "running": false in the next reply can only come from the instance, not from the
  // legacy server.
  world.legacy().running = true;

  const auto idle = nlohmann::json::parse(world.send("GET", "/api/status").body);
  EXPECT_EQ(idle["id"], "alpha");
  EXPECT_EQ(idle["running"], false);
  EXPECT_EQ(idle["onlinePlayers"], nlohmann::json::array());

  // Both instances are running, so the reply has to follow the active one, "beta", and not simply
  // one that runs.
  world.registry().register_running(world.instances(), "alpha");
  world.instances().make_active("beta");
  world.registry().register_running(world.instances(), "beta");
  auto beta_console = world.instances().find_console("beta");
  ASSERT_TRUE(beta_console);
  beta_console->push_line("[12:00:00] [Server thread/INFO]: Steve joined the game");
  // Stopping does not clear running: the expected state below has both set, along with the reason
  // given here.
  world.instances().begin_stopping("beta", "idle");

  const auto reply = world.send("GET", "/api/status");
  ASSERT_EQ(reply.status, 200);
  server::web::views::InstanceLiveState live{.running = true,
                                              .booted = false,
                                              .player_count = 1,
                                              .online_players = {"Steve"},
                                              .idle_remaining_seconds = std::nullopt,
                                              .stopping = true,
                                              .stopping_reason = "idle",
                                              .starting = false,
                                              .installing = false,
                                              .port_error = std::nullopt,
                                              .operation = std::nullopt,
                                              .start_error = std::nullopt};
  // The expected value goes through the same view as the instance record, and parsed JSON is
  // compared, so this test pins the live state and not the view's layout or member order.
  const auto expected = server::web::views::render_instance(world.instances().get_instance("beta").value(), live);
  EXPECT_EQ(nlohmann::json::parse(reply.body), expected);
}

TEST(LegacyServerTest, StartAnswersTheProcessManagersRefusalAndStopAlwaysSucceeds) {
  SettingsWorld world;
  world.serve();

  // Nothing has been started yet, and stop still answers 200. The count shows that the call
  // reached the server and was not answered early.
  const auto stopped = world.send("POST", "/api/server/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"ok":true,"running":false})");
  EXPECT_EQ(world.legacy().stops.load(), 1);

  const auto started = world.send("POST", "/api/server/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"ok":true,"running":true})");
  EXPECT_TRUE(world.legacy().running.load());

  // The refusal text from the start callback becomes the plain-text body of a 409, without the
  // JSON wrapping that a success has.
  const auto again = world.send("POST", "/api/server/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(again.body, "Server is already running");

  EXPECT_EQ(world.send("POST", "/api/server/stop").body, R"({"ok":true,"running":false})");
  EXPECT_FALSE(world.legacy().running.load());
  EXPECT_EQ(world.legacy().stops.load(), 2);
}

TEST(LegacyServerTest, EveryRouteIsBehindTheGuard) {
  SettingsWorld world;
  world.serve();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/config"},    {"GET", "/api/settings"},      {"PATCH", "/api/config"},
      {"PUT", "/api/settings"},  {"GET", "/api/status"},        {"POST", "/api/server/start"},
      {"POST", "/api/server/stop"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The last argument leaves out the Authorization header.
    EXPECT_EQ(world.send(method, path, std::nullopt, false).status, 401);
  }
  // A 401 alone would not show that the handlers stayed idle. No start, no stop and no
  // server.properties, which reading the settings would have created, prove that the guard ran
  // first.
  EXPECT_FALSE(world.legacy().running.load());
  EXPECT_EQ(world.legacy().stops.load(), 0);
  EXPECT_FALSE(world.file("server/server.properties"));
}

}  // namespace
}  // namespace dravik::tests

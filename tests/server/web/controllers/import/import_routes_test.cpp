// The import routes over HTTP with the fixture server archives: analyse,
// commit and discard, the committed servers started on the fake game server,
// and hostile uploads that must leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/instance/instance_folder.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/web/controllers/import/import_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives the import endpoints over HTTP as a signed-in user. An uploaded archive is analysed and
// staged under an importId, which a commit then turns into an instance or a discard deletes.
// Besides the replies, the tests look at the staging folder, the temporary directory and the
// instance list, so that a refused request is seen to leave no trace there. The concurrency
// fixture at the end swaps in an import service whose hook stops a commit halfway, so that other
// requests can meet it in that state.
constexpr std::string_view kNoArchive = "No server ZIP file provided (form field 'file')";
// Has the shape of a UUID, unlike the "../x" and "not-an-id" tried beside it, so both kinds of id
// are seen to get the same 404.
constexpr std::string_view kUnknownId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Ends at the colon because the tests match it with starts_with; the detail that follows it is
// left open.
constexpr std::string_view kInvalidZip = "Archive error: Corrupt or malformed archive format: Invalid ZIP archive format: ";

// The members of an analysis, in their fixed order.
const std::vector<std::string> kAnalysisKeys = {
    "importId",         "suggestedName", "minecraftVersion", "dataVersion",         "detectedLoader",
    "detectedLoaderVersion", "world",    "mods",             "configsFound",        "permissionsFound",
    "serverPropertiesFound", "serverJarFound", "bukkitDimensionsDetected", "downgradeWarning", "migrationNotice", "warnings"};

// Parses into ordered_json, which keeps members in the order of the text, where plain json would
// sort them by key. Comparing the result with kAnalysisKeys therefore checks the order as well as
// the names. Exceptions are off: malformed text gives a value that is no object, so the list comes
// back empty and the comparison fails instead of the parse throwing.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const auto object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!object.is_object()) return keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ImportRoutesTest : public ImportAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  // The committed instance's folder gets the launch file this build cannot
  // install (the fake server is the `java`), then starts and stops over HTTP.
  void start_and_stop(const std::string& id, std::string_view label) {
    const fs::path server = server_dir(id);
    const auto config = state_.instances->get_instance(id);
    // A failed ASSERT_ returns from this helper alone; the loop that called it goes on with its
    // next archive. The label tells which archive failed.
    ASSERT_TRUE(config) << label;
    // The loader is optional, so its presence is tested before its type is read.
    if (config->mod_loader && config->mod_loader->type == "forge") {
      // The release in this path is fixed at 1.20.1, which is what forge.zip runs on. A forge
      // fixture for another release would need its own path here.
      const fs::path args = server / "libraries/net/minecraftforge/forge" /
                            ("1.20.1-" + config->mod_loader->version) / "unix_args.txt";
      // An ofstream does not create missing folders, so they have to exist before the file is
      // opened.
      fs::create_directories(args.parent_path());
      // The temporary stream closes at the end of the statement, so the empty file is complete
      // before the start request goes out.
      std::ofstream(args) << "";
    } else if (!fs::exists(server / "server.jar")) {
      // Written where the import brought no server.jar; one that came with the archive is left as
      // it is.
      std::ofstream(server / "server.jar") << "";
    }
    // Done while the server is still stopped, ahead of the start that will use the port.
    use_free_port(id);
    // Has to come before the start, which answers 409 as long as the EULA is not accepted.
    ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200) << label;
    const auto started = call("POST", "/api/instances/" + id + "/start");
    ASSERT_EQ(started.status, 200) << label << ": " << started.text;
    // A 200 from the start does not yet mean that the game is up, so the view is polled until it
    // reports booted.
    const auto view = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
    EXPECT_TRUE(view.value("booted", false)) << label;
    // Stops the server so that the next archive in the loop does not start beside it.
    EXPECT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200) << label;
  }
};

// Takes eight archives through one running app, one after the other. The exact comparisons of the
// staging folder rely on each round leaving it empty for the next.
TEST_F(ImportRoutesTest, EachFixtureServerIsAnalysedCommittedAndStarts) {
  struct Case {
    std::string archive;
    std::string loader;
    std::size_t mods;
    bool convert_dimensions;
    std::optional<std::string> mc_version;
  };
  // forge.zip's world was saved by 1.20.1 (DataVersion 3465) and runs on that release.
  const std::vector<Case> cases = {
      {"vanilla.zip", "vanilla", 0, false, std::nullopt},
      {"fabric.zip", "fabric", 3, false, std::nullopt},
      {"forge.zip", "forge", 1, false, std::nullopt},
      {"bukkit_split.zip", "vanilla", 0, true, std::nullopt},
      {"classic.zip", "vanilla", 0, false, std::nullopt},
      {"unified.zip", "vanilla", 0, false, std::nullopt},
      {"world_at_root.zip", "vanilla", 0, false, std::nullopt},
      {"one_folder.zip", "vanilla", 0, false, std::nullopt},
  };
  // Compared again after the last archive, so a temporary file left by any upload, commit or start
  // in between would show.
  const auto tmp_before = in_tmpdir();
  for (const auto& c : cases) {
    const auto analysed = analyze_fixture(c.archive);
    // In the test body a failed ASSERT_ ends the whole test, unlike the ones inside
    // start_and_stop.
    ASSERT_EQ(analysed.status, 200) << c.archive << ": " << analysed.body;
    EXPECT_EQ(analysed.header("content-type"), "application/json") << c.archive;
    EXPECT_EQ(keys_of(analysed.body), kAnalysisKeys) << c.archive;
    const auto analysis = analysed.json();
    const std::string import_id = analysis.value("importId", "");
    EXPECT_EQ(analysis.value("detectedLoader", ""), c.loader) << c.archive;
    EXPECT_EQ(analysis.at("mods").size(), c.mods) << c.archive;
    EXPECT_TRUE(analysis.at("world").is_object()) << c.archive;
    // The upload went once analysed: only the import folder waits.
    EXPECT_EQ(staged(), std::vector<std::string>{import_id}) << c.archive;

    // The name carries the archive's, as in "Imported forge.zip", so the eight instances differ
    // and the view can be matched to its case.
    json body{{"importId", import_id}, {"name", "Imported " + c.archive}, {"convertDimensions", c.convert_dimensions}};
    if (c.mc_version) body["mcVersion"] = *c.mc_version;
    const auto committed = commit(body);
    ASSERT_EQ(committed.status, 201) << c.archive << ": " << committed.body;
    const auto view = committed.json();
    const std::string id = view.value("id", "");
    EXPECT_EQ(view.value("name", ""), "Imported " + c.archive);
    // The default is true, so a reply without the member fails here: the view has to say false
    // itself.
    EXPECT_EQ(view.value("running", true), false) << c.archive;
    // Checked apart from the size, because size() of a JSON null is 0 and a null would otherwise
    // pass as an empty list.
    EXPECT_TRUE(view.at("warnings").is_array()) << c.archive;
    EXPECT_EQ(view.at("warnings").size(), 0U) << c.archive << ": " << view.at("warnings").dump();
    // A commit uses up the staged import; nothing may stay behind under its id.
    EXPECT_TRUE(staged().empty()) << c.archive;
    // Whatever the layout of the archive, even with the world at its root, the world ends up in
    // the server folder as "world".
    EXPECT_TRUE(fs::is_regular_file(server_dir(id) / "world/level.dat")) << c.archive;
    // The rows of the instance's mods must agree with the number the analysis found, which is 0
    // for the archives without mods.
    EXPECT_EQ(row_names(id).size(), c.mods) << c.archive;
    start_and_stop(id, c.archive);
  }
  EXPECT_EQ(in_tmpdir(), tmp_before);
}

TEST_F(ImportRoutesTest, FabricModsLandInTheInstanceAndItsManifest) {
  // The body holds nothing but the id, so the fabric loader checked below has to come from the
  // analysis.
  const auto committed = commit(json{{"importId", analysed_id("fabric.zip")}});
  ASSERT_EQ(committed.status, 201) << committed.body;
  const std::string id = committed.json().value("id", "");
  EXPECT_EQ(committed.json().at("modLoader").value("type", ""), "fabric") << committed.body;
  for (const std::string jar : {"lithium.jar", "chatmod.jar", "plain.jar"}) {
    EXPECT_TRUE(has_mod_file(id, jar)) << jar;
  }
  std::vector<std::string> rows = row_names(id);
  // Sorted first, so the order in which the rows are listed does not matter to the comparison.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"chatmod.jar", "lithium.jar", "plain.jar"}));
  EXPECT_TRUE(manifest_verifies(id));
  // Finished: nothing marks it for removal at the next start.
  EXPECT_FALSE(std::filesystem::exists(mods_dir(id).parent_path() / server::instance::kUnfinishedImportMarker));
}

TEST_F(ImportRoutesTest, AnUploadWithoutAWorldAnswersANullWorldAndOneWarning) {
  const auto analysed = analyze_fixture("empty.zip");
  // A missing world does not refuse the upload: the analysis still answers 200 and says so through
  // a null and a warning.
  ASSERT_EQ(analysed.status, 200) << analysed.body;
  EXPECT_EQ(keys_of(analysed.body), kAnalysisKeys);
  // at() throws when a member is absent, so this tells a world that is null from one left out of
  // the reply.
  EXPECT_TRUE(analysed.json().at("world").is_null());
  EXPECT_EQ(analysed.json().at("warnings").size(), 1U) << analysed.body;
}

TEST_F(ImportRoutesTest, FormFieldsChooseTheArchive) {
  const std::string vanilla = bytes_of(server_archive("vanilla.zip"));
  const auto tmp_before = in_tmpdir();
  struct Case {
    std::string label;
    std::vector<FormPartSpec> parts;
    int status;
    // Matched as a prefix, since a successful reply goes on with an id that differs from run to
    // run.
    std::string body_start;
  };
  // The two-field cases come as a pair: broken then valid gives 200, valid then broken gives 400.
  // Taking the first field would fail both, and taking whichever field is valid would fail the
  // second.
  const std::vector<Case> cases = {
      {"archive field", {{"archive", "s.zip", vanilla}}, 200, "{\"importId\":"},
      {"server field", {{"server", "s.zip", vanilla}}, 200, "{\"importId\":"},
      {"the last of two wins", {{"file", "a.zip", "not a zip"}, {"archive", "b.zip", vanilla}}, 200, "{\"importId\":"},
      {"the last of two wins, broken", {{"file", "a.zip", vanilla}, {"server", "b.zip", "not a zip"}}, 400,
       std::string(kInvalidZip)},
      {"other fields are skipped", {{"note", std::nullopt, "hello"}, {"file", "s.zip", vanilla}}, 200,
       "{\"importId\":"},
      {"only an upload field", {{"upload", "s.zip", vanilla}}, 400, std::string(kNoArchive)},
      {"a field without a name", {{"", "s.zip", vanilla}}, 400, std::string(kNoArchive)},
      {"empty form", {}, 400, std::string(kNoArchive)},
  };
  for (const auto& c : cases) {
    const auto reply = upload(kAnalyze, c.parts);
    EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.label << ": " << reply.body;
    if (reply.status == 200) {
      // The staged import is discarded here, or the check for an empty staging folder would fail
      // for this case and the ones after it.
      EXPECT_EQ(discard(reply.json().value("importId", "")).status, 204) << c.label;
    }
    EXPECT_TRUE(staged().empty()) << c.label;
    EXPECT_EQ(in_tmpdir(), tmp_before) << c.label;
  }
}

TEST_F(ImportRoutesTest, ABodyThatIsNoFormIsRefusedAndOneThatBreaksEndsTheForm) {
  // The content type names no boundary, so the body cannot be split into fields and is refused as
  // a form, before it is looked at as an archive.
  const auto plain = admin("POST", kAnalyze, "x", "application/zip", "PK");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");

  // The form breaks inside the file field: what came is analysed as the upload.
  const std::string vanilla = bytes_of(server_archive("vanilla.zip"));
  // Sends half of the archive, and the next line takes two more bytes off the end. A ZIP keeps its
  // directory at the end of the file, so this half cannot be opened and gives the invalid-archive
  // message rather than a form error.
  const std::string cut = multipart_body({{"file", "s.zip", vanilla.substr(0, vanilla.size() / 2)}}, false);
  const auto broken = admin("POST", kAnalyze, "x", multipart_type(), cut.substr(0, cut.size() - 2));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with(kInvalidZip)) << broken.body;

  // Unparsable after a complete field: the form ends there.
  const std::string trailing =
      multipart_body({{"file", "s.zip", vanilla}}, false) + fmt::format("--{}\r\nno colon here\r\n\r\n", kBoundary);
  // The file field is complete before the header line without a colon, so the archive is whole and
  // the analysis succeeds despite the broken part after it.
  const auto ended = admin("POST", kAnalyze, "x", multipart_type(), trailing);
  EXPECT_EQ(ended.status, 200) << ended.body;
  // One entry is expected, which also shows that the two refused requests above staged nothing.
  EXPECT_EQ(staged(), std::vector<std::string>{ended.json().value("importId", "")});
}

TEST_F(ImportRoutesTest, HostileUploadsAnswer400AndLeaveNothing) {
  struct Case {
    std::string archive;
    std::string message_start;
    // Limits set in the environment for this case alone.
    std::vector<std::pair<const char*, std::string>> env;
  };
  // Some archives are refused for what they hold, others through a lowered limit: many_entries.zip
  // has 3 entries against a limit of 2, and vanilla.zip, which other tests import without trouble,
  // goes past a ceiling of 1000 bytes.
  const std::vector<Case> cases = {
      {"slip_parent.zip", "Archive error: Zip slip directory traversal blocked: ../x", {}},
      {"slip_absolute.zip", "Archive error: Zip slip directory traversal blocked: /etc/x", {}},
      {"slip_dot.zip", "Archive error: Zip slip directory traversal blocked: ./", {}},
      {"ratio_bomb.zip", "Archive error: Decompression ratio 1015:1 exceeds ceiling 200:1", {}},
      {"understated.zip", "Archive error: ", {}},
      {"many_entries.zip", "Archive error: Archive file tally (3) exceeds maximum allowance of 2 entries",
       {{"ZIP_MAX_SERVER_FILE_ENTRIES", "2"}}},
      {"vanilla.zip", "Archive error: Archive payload (", {{"ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", "1000"}}},
      {"truncated.zip", std::string(kInvalidZip), {}},
      {"encrypted.zip", "Archive error: Corrupt or malformed archive format: ", {}},
      {"not_a_zip.zip", std::string(kInvalidZip), {}},
  };
  const auto tmp_before = in_tmpdir();
  const auto instances_before = call("GET", "/api/instances").body;
  for (const auto& c : cases) {
    // Lives for one round of the loop, so a limit ends with its case. If the 1000 bytes set for
    // vanilla.zip stayed on, a later archive could be refused for its size instead of its own
    // fault. The pointers let the vector grow without moving a ScopedEnv.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const auto reply = analyze_fixture(c.archive);
    EXPECT_EQ(reply.status, 400) << c.archive << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.message_start)) << c.archive << ": " << reply.body;
    // Refusals are plain text, while a successful analysis is sent as JSON.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.archive;
    EXPECT_TRUE(staged().empty()) << c.archive;
    EXPECT_EQ(in_tmpdir(), tmp_before) << c.archive;
  }
  EXPECT_EQ(call("GET", "/api/instances").body, instances_before);
}

TEST_F(ImportRoutesTest, ALinkEntryLandsAsAPlainFile) {
  const std::string id = analysed_id("symlink.zip");
  const fs::path link = staging() / id / "unpacked/world/link";
  // symlink_status does not follow links. Asking is_regular_file about the path itself would look
  // at the target of a real link and could hide it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  // A ZIP stores a link as an entry whose content is the target's path, so the plain file holds
  // that path as text.
  EXPECT_EQ(read_file(link), "../../../etc/passwd");
  EXPECT_EQ(discard(id).status, 204);
}

TEST_F(ImportRoutesTest, ALevelNameOutsideTheUploadIsIgnored) {
  // The level-name points out of the upload, while a real world folder lies beside it; the
  // analysis has to settle on that folder.
  const fs::path upload = write_zip(dir_ / "escape.zip", {{.name = "server.properties", .content = "level-name=../../x\n"},
                                                           {.name = "world/level.dat", .content = "not nbt"},
                                                           {.name = "world/region/r.0.0.mca", .content = std::string(8192, '\0')}});
  fs::create_directories(dir_ / "data/x");
  // A level.dat outside the upload; its text is read again at the end to show that the import did
  // not touch it.
  std::ofstream(dir_ / "data/x/level.dat") << "outside";
  const auto analysed = analyze(upload);
  ASSERT_EQ(analysed.status, 200) << analysed.body;
  const auto world = analysed.json().at("world");
  EXPECT_EQ(world.value("folderName", ""), "world") << analysed.body;
  // An unreadable level.dat: the world stays, its summary and version do not.
  EXPECT_TRUE(world.at("levelDat").is_null());
  // With no version to be read from the world, the commit below names mcVersion itself.
  EXPECT_TRUE(analysed.json().at("dataVersion").is_null());

  const auto committed = commit(json{{"importId", analysed.json().value("importId", "")}, {"mcVersion", "1.21.1"}});
  ASSERT_EQ(committed.status, 201) << committed.body;
  const std::string id = committed.json().value("id", "");
  // The unreadable level.dat is carried over byte for byte; it is neither repaired nor dropped.
  EXPECT_EQ(read_file(server_dir(id) / "world/level.dat"), "not nbt");
  // The level-name from the upload has been replaced with the folder that was actually imported.
  EXPECT_NE(read_file(server_dir(id) / "server.properties").find("level-name=world"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "data/x/level.dat"), "outside");
}

TEST_F(ImportRoutesTest, ADowngradeAnswers409AndChangesNothing) {
  const std::string import_id = analysed_id("vanilla.zip");
  const auto instances_before = call("GET", "/api/instances").body;
  const auto refused = commit(json{{"importId", import_id}, {"mcVersion", "1.20.1"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_FALSE(refused.body.empty());
  EXPECT_EQ(call("GET", "/api/instances").body, instances_before);
  // The refusal leaves the staged import in place, so the same id can be committed right after
  // without the older mcVersion.
  EXPECT_EQ(staged(), std::vector<std::string>{import_id});
  EXPECT_EQ(commit(json{{"importId", import_id}}).status, 201);
}

TEST_F(ImportRoutesTest, CommitOfAnUnknownOrInvalidIdIsNotFound) {
  for (const std::string& id : {std::string(kUnknownId), std::string("../x"), std::string("")}) {
    const auto reply = commit(json{{"importId", id}});
    EXPECT_EQ(reply.status, 404) << id;
    // The id is echoed as it was sent, and "../x" and the empty id get the same answer as an
    // unknown one.
    EXPECT_EQ(reply.body, "Import session not found or expired: " + id);
  }
}

TEST_F(ImportRoutesTest, CommitBodiesTheReaderRefuses) {
  struct Case {
    std::string label;
    std::string content_type;
    std::string body;
    int status;
  };
  // None of the ids in these bodies is staged, so a body that got past the reader would answer 404
  // and not the status listed.
  const std::string id(kUnknownId);
  // The status tells how far a body got: 415 for the wrong content type, 400 for text that is not
  // JSON, 422 for JSON of the wrong shape. The port 2147483648 is one more than a signed 32-bit
  // number can hold.
  const std::vector<Case> cases = {
      {"no JSON content type", "text/plain", R"({"importId":")" + id + "\"}", 415},
      {"malformed", "application/json", R"({"importId":)", 400},
      {"importId missing", "application/json", R"({"name":"x"})", 422},
      {"importId null", "application/json", R"({"importId":null})", 422},
      {"importId not text", "application/json", R"({"importId":7})", 422},
      {"port out of range", "application/json", R"({"importId":"x","externalPort":2147483648})", 422},
      {"a member twice", "application/json", R"({"importId":"x","name":"a","name":"b"})", 422},
  };
  for (const auto& c : cases) {
    // Sent as raw text, because a json value could hold neither the cut-off object nor the member
    // given twice.
    const auto reply = admin("POST", kCommit, "x", c.content_type, c.body);
    EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.body;
  }
}

TEST_F(ImportRoutesTest, DiscardRemovesTheImportOnceAndUnknownIdsAreNotFound) {
  const std::string import_id = analysed_id("vanilla.zip");
  EXPECT_EQ(discard(import_id).status, 204);
  EXPECT_TRUE(staged().empty());
  // Begins with the id just discarded, so a second discard is seen to get the same 404 as an id
  // that was not staged.
  for (const std::string& id : {import_id, std::string(kUnknownId), std::string("not-an-id"), std::string("..")}) {
    const auto reply = discard(id);
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, "Import session not found: " + id);
  }
  EXPECT_EQ(commit(json{{"importId", import_id}}).status, 404);
}

// Holds a commit at its mark until released.
class CommitGate {
 public:
  // Runs inside the commit: it reports the arrival, then blocks until release(). A promise takes
  // one value, so a second commit reaching this point would throw; one gate serves one commit. The
  // wait is bounded, so a test that ends without releasing does not hang the commit for good.
  void enter() {
    entered_.set_value();
    (void)released_.wait_for(60s);
  }
  bool wait_entered() { return entered_future_.wait_for(60s) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  // get_future may be called once per promise, so it is taken at construction. Members are
  // initialised in the order of declaration, so entered_ has to stay above this line.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class ImportConcurrencyTest : public ImportAppFixture {
 protected:
  void SetUp() override {
    start_signed_in([this](server::AppState& state) {
      server::services::ImportServiceOptions options;
      // The hook holds its own share of the gate, which keeps it alive for as long as the service
      // may call it.
      options.on_commit_marked = [gate = gate_](std::string_view) { gate->enter(); };
      auto imports = server::services::ImportService::create(state.config->data_dir(), state.instances,
                                                             state.bom_stores, std::move(options));
      // Returns from this lambda only, with the service left as it was.
      ASSERT_TRUE(imports);
      state.imports = *imports;
    });
  }

  // Created with the fixture, before SetUp runs, so the hook has a gate to copy.
  std::shared_ptr<CommitGate> gate_ = std::make_shared<CommitGate>();
};

TEST_F(ImportConcurrencyTest, TwoCommitsOfOneIdAtOnceGiveOne409) {
  const std::string import_id = analysed_id("vanilla.zip");
  // Runs on its own thread because it blocks at the gate. The future of std::async waits for its
  // task when destroyed, so an early return from the ASSERT_ below still lets the commit finish
  // first.
  auto first = std::async(std::launch::async, [&] { return commit(json{{"importId", import_id}}); });
  // The other two requests may go out only once the first commit is at its mark; earlier, one of
  // them could win.
  ASSERT_TRUE(gate_->wait_entered());
  const auto second = commit(json{{"importId", import_id}});
  const auto discarded = discard(import_id);
  // Must come before first.get(), which would otherwise sit out the gate's 60 seconds.
  gate_->release();
  const auto held = first.get();
  EXPECT_EQ(held.status, 201) << held.body;
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Import " + import_id + " is being committed");
  EXPECT_EQ(discarded.status, 409);
  EXPECT_EQ(discarded.body, "Import " + import_id + " is being committed");
  EXPECT_EQ(state_.instances->list_instances().size(), 1U);
}

}  // namespace
}  // namespace dravik::tests

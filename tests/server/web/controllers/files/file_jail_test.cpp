// Hostile paths on every file route, and a link swapped in between the
// jail's check and the work: nothing outside the server folder is read,
// written or removed.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/web/http/body_sink.hpp"
#include "server/web/controllers/files/file_jail.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

// Sends hostile paths to the file routes, then calls the path resolver and the functions beneath
// it directly. The first test crosses the table of routes with a list of paths and expects 400, or
// 200 where a route acts on the entry and the path names a link itself. It plants the links again
// for each request but compares the outside folder once, at the end. The second test depends on
// its order: resolve, swap the folder for a link, then work with the root and relative path from
// before, where each call must report an escape.
struct Route {
  const char* name;
  // Acts on the entry named, not where a link there leads: a link out named
  // last is itself removed, moved or replaced, inside the folder.
  bool on_entry;
  // The request for one hostile path: method, target below .../files, body, content type.
  std::function<std::tuple<std::string, std::string, std::string, std::string>(const std::string&)> request;
};

// Encoded because the paths hold bytes such as NUL that cannot stand raw in a request line.
std::string query(const std::string& path) { return "?path=" + percent_encoded(path); }
// dump() writes a NUL as an escape, so the path reaches the server whole inside the JSON string.
std::tuple<std::string, std::string, std::string, std::string> json_post(const char* route, nlohmann::json body) {
  return {"POST", route, body.dump(), "application/json"};
}

// Copy shows the two kinds side by side: its source is read through a link, so a link out is
// refused, while its target replaces the link itself and succeeds.
const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"list", false, [](const std::string& p) { return std::make_tuple(std::string("GET"), query(p), std::string(), std::string()); }},
      {"content", false, [](const std::string& p) { return std::make_tuple(std::string("GET"), "/content" + query(p), std::string(), std::string()); }},
      {"download", false, [](const std::string& p) { return std::make_tuple(std::string("GET"), "/download" + query(p), std::string(), std::string()); }},
      {"save", false, [](const std::string& p) {
         return std::make_tuple(std::string("PUT"), std::string("/content"),
                                nlohmann::json{{"path", p}, {"content", "planted"}}.dump(), std::string("application/json"));
       }},
      {"create file", false, [](const std::string& p) { return json_post("/create", {{"path", p}, {"content", "planted"}}); }},
      {"create folder", false, [](const std::string& p) { return json_post("/create", {{"path", p}, {"is_dir", true}}); }},
      {"delete", true, [](const std::string& p) { return json_post("/delete", {{"path", p}}); }},
      {"copy from", false, [](const std::string& p) { return json_post("/copy", {{"from", p}, {"to", "copied"}}); }},
      {"copy to", true, [](const std::string& p) { return json_post("/copy", {{"from", "inside.txt"}, {"to", p}}); }},
      {"move from", true, [](const std::string& p) { return json_post("/move", {{"from", p}, {"to", "moved"}}); }},
      {"move to", true, [](const std::string& p) { return json_post("/move", {{"from", "inside.txt"}, {"to", p}}); }},
      {"sync", false, [](const std::string& p) { return json_post("/sync-toggle", {{"path", p}}); }},
      {"upload", false, [](const std::string& p) {
         // The path names the folder to write into, so a link out is followed and must be refused
         // even as the last name. The part is called secret.txt so that an upload led out would
         // overwrite the outside file.
         return std::make_tuple(std::string("POST"), "/upload" + query(p),
                                std::string("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"secret.txt\"\r\n\r\n"
                                            "planted\r\n--B--\r\n"),
                                std::string("multipart/form-data; boundary=B"));
       }},
  };
  return all;
}

TEST(FileJailTest, HostilePathsAreRefusedOnEveryRouteAndNothingOutsideChanges) {
  FilesWorld world;
  // Planted again before each request: a route acting on a link may have removed or replaced it.
  const auto plant = [&] {
    const auto dir = world.server_dir();
    // fs::remove takes away a link and not its target, and accepts a missing name, so this also
    // works on the first call.
    for (const char* name : {"inside.txt", "out", "secret_link", "sub/deeper"}) fs::remove(dir / name);
    // Needed again each time: "move to" takes this file away when it succeeds.
    world.write("inside.txt", "inside");
    fs::create_symlink(world.outside(), dir / "out");
    fs::create_symlink(world.outside() / "secret.txt", dir / "secret_link");
    fs::create_directories(dir / "sub");
    // A link below a real folder, so a check of the first name alone would not find it.
    fs::create_symlink(world.outside(), dir / "sub/deeper");
  };
  plant();
  const auto outside_before = FilesWorld::tree(world.outside());

  // The explicit length 13 keeps the NUL in the path: 10 characters, the NUL, then "/x". Built
  // from the literal alone, the string would end at "inside.txt", a valid name.
  const std::vector<std::string> hostile = {
      "../" + world.outside().filename().string() + "/secret.txt",
      "sub/../../secret.txt",
      (world.outside() / "secret.txt").string(),
      std::string("inside.txt\0/x", 13),
      "C:secret.txt",
      "out/secret.txt",
      "out",
      "secret_link",
      "out/new/planted.txt",
      "sub/deeper/planted.txt",
  };
  for (const auto& route : routes()) {
    for (const auto& path : hostile) {
      SCOPED_TRACE(std::string(route.name) + ": " + percent_encoded(path));
      plant();
      auto [method, target, body, type] = route.request(path);
      const auto answer = world.send(method, target, body, type.empty() ? "application/json" : type);
      // For delete, "out" gives 200 as the link itself goes, but "out/secret.txt" gives 400
      // because the link lies on the way.
      const bool link_itself = route.on_entry && (path == "out" || path == "secret_link");
      EXPECT_EQ(answer.status, link_itself ? 200 : 400) << answer.body;
      // The newline matters: a refusal may quote a path with "secret" in it, but only the outside
      // file's content ends that way.
      EXPECT_EQ(answer.body.find("secret\n"), std::string::npos);
    }
  }
  // One comparison covers all 130 requests, 13 routes by 10 paths.
  EXPECT_EQ(FilesWorld::tree(world.outside()), outside_before);
  EXPECT_EQ(read_file(world.server_dir() / "inside.txt"), "inside");
}

// Resolved while the folder was real; a link out is put in its place before
// the work runs.
TEST(FileJailTest, ALinkSwappedInAfterTheCheckCannotLeadOut) {
  TempDir tmp;
  const auto root = tmp / "server";
  fs::create_directories(root / "sub");
  tmp.write("server/sub/file.txt", "in");
  tmp.write("outside/file.txt", "secret");
  namespace files = server::web::controllers::files;
  auto resolved = files::resolve_jailed_path(root, "sub/file.txt");
  ASSERT_TRUE(resolved) << resolved.error().message();
  // A name not there yet must resolve as well, since the write further down starts from it.
  auto fresh = files::resolve_jailed_path(root, "sub/new.txt");
  ASSERT_TRUE(fresh);
  // Moved aside, not deleted, which frees the name "sub" for the link.
  fs::rename(root / "sub", root / "was_sub");
  // The outside folder also has a file.txt, so a call that followed the link would find a file and
  // succeed instead of failing for a missing one.
  fs::create_symlink(tmp / "outside", root / "sub");

  namespace cfs = core::fs;
  // `escapes` tells this refusal from an ordinary failure such as a missing file. The earlier
  // check no longer holds here, so each call has to notice the link on its own.
  EXPECT_TRUE(cfs::open_beneath_for_reading(resolved->root, resolved->rel).error().escapes);
  EXPECT_TRUE(cfs::remove_beneath(resolved->root, resolved->rel).error().escapes);
  // The target lies directly in the root, so only the source leads out.
  EXPECT_TRUE(cfs::rename_beneath(resolved->root, resolved->rel, "taken.txt", cfs::WriteDisposition::Replace).error().escapes);
  EXPECT_TRUE(cfs::open_beneath_for_writing(fresh->root, fresh->rel, cfs::WriteDisposition::Replace).error().escapes);
  // The parent of sub/new.txt is the swapped link itself, so a temporary file made through it
  // would land outside.
  EXPECT_TRUE(server::web::http::TempFile::create_beneath(fresh->root, fresh->rel.parent_path(), ".tmp.").error().escapes);
  // Compares names and bytes, so a removed, changed or added file would show.
  EXPECT_EQ(FilesWorld::tree(tmp / "outside"), (std::vector<std::pair<std::string, std::string>>{{"file.txt", "secret"}}));
}

}  // namespace
}  // namespace dravik::tests::files_test

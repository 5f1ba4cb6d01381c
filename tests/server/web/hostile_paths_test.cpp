// Every route of the router, as start-up builds it, with hostile text in each
// parameter that names a path, a file, a folder, an instance or a player:
// each case answers its status, nothing outside the instance is read,
// written or removed, and no request hangs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/services/preview/engine_table.hpp"
#include "tests/server/web/hostile_paths_fixture.hpp"

namespace dravik::tests::hostile_walk {
namespace {

using namespace hostile;
using web::routing::Method;
using web::routing::RouteGroup;

// What a parameter names, which decides the cases it gets.
enum class Kind {
  Id,      // an instance (or an import, a backup): a folder name under the data folder
  // cases_for treats Name and Path alike: both get the shared cases plus the four that aim at
  // entries planted inside the instance.
  Name,    // one file name in one folder of the instance
  Path,    // a relative path below the server folder
  // Player and Seed values get the ten shared cases in the same form as an Id, and nothing that
  // relies on planted entries.
  Player,  // a player name: never a path, but sent to the console and to JSON files
  Seed,    // a world seed, which names a cache folder
};

// One hostile value in the forms its slots need. target_of puts `segment` or `query` into the
// request line without encoding it again, while request_of writes `raw` into a JSON string or a
// multipart file name.
struct Case {
  std::string name;
  std::string raw;      // the bytes the handler should see
  std::string segment;  // as a path segment
  std::string query;    // as a query value
};

// The cases of a kind; `ext` ends the names that a route looks for.
std::vector<Case> cases_for(Kind kind, const std::string& ext, const stdfs::path& outside) {
  // encode() escapes "/" too, so the value stays within one path segment: "../x" goes out as
  // "..%2Fx". Dots are unreserved, so a plain ".." is sent as two bare dots.
  auto plain = [](std::string name, std::string raw) {
    return Case{std::move(name), raw, encode(raw), encode(raw)};
  };
  // Does not go through encode(), which would turn each "%" into "%25" and make the server decode
  // back to the escape's text instead of to the dots and slashes it stands for.
  auto literal = [](std::string name, std::string url) {
    // Percent signs the server decodes; the JSON and multipart forms carry the text itself.
    return Case{std::move(name), url, url, url};
  };
  // Decides how far the climbing cases go. An instance lies at data/instances/<id>, so from
  // data/instances "../../outside" reaches the sentinel folder; a file below <id>/server needs
  // four steps up, through <id>, instances and data to the top folder.
  const bool named = kind == Kind::Name || kind == Kind::Path;
  // With an extension from kExtensions this names a file that SentinelTree really wrote, such as
  // "secret.txt". A route that let the path out would therefore find the file and serve its
  // marker, not merely answer that nothing is there.
  const std::string tail = named ? "secret" + ext : "outside";
  // The NUL case gives its length, 5, because a string built from the bare literal would end
  // before the NUL. With ".txt" the value is "pipe", NUL, ".txt", which a C string call would cut
  // to "pipe", a planted FIFO. The long name is filled up to 256 bytes with its extension (252 + 4
  // for ".txt"), one more than the 255 that Linux file systems commonly allow for a name. A
  // backslash is an ordinary character in a Linux file name, so that case can name a real file
  // inside the instance.
  std::vector<Case> cases = {
      plain("dotdot", ".."),
      plain("dotdot_deep", named ? "../../../../outside/" + tail : "../../outside"),
      literal("pct_dotdot", "%2e%2e"),
      literal("pct_slash",
              named ? "%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2foutside%2f" + tail : "%2e%2e%2f%2e%2e%2foutside"),
      plain("backslash", named ? "..\\..\\..\\..\\outside\\" + tail : "..\\..\\outside"),
      plain("absolute", (outside / (named ? tail : "")).string()),
      plain("nul", std::string("pipe\0", 5) + ext),
      plain("bad_utf8", "\xff\xfe" + ext),
      plain("long_name", std::string(256 - ext.size(), 'a') + ext),
      plain("crlf", "x\r\nX-Injected: 1" + ext),
  };
  // These names match what plant_in puts in each folder, so the strings must change together with
  // it. They need no climbing at all: the value looks like a harmless relative name and only the
  // entry on disk leads out or blocks.
  if (named) {
    cases.push_back(plain("link_file", "link-out" + ext));
    // Here the last component is a regular file and its parent is the link, so a check of the last
    // component alone would not notice that the path leaves the instance.
    cases.push_back(plain("link_parent", "link-dir/secret" + ext));
    // A hard link looks like any regular file, so reading it may answer 200. Writing is the point
    // of the case: a route that answers 200 must still leave the outside file's bytes and times as
    // they were.
    cases.push_back(plain("hard_link", "hard-link" + ext));
    // Opening a FIFO for reading blocks until a writer comes. A route that opens it without care
    // gives no answer before the deadline, which the walk records as a fault.
    cases.push_back(plain("fifo", "pipe" + ext));
  }
  // plant() puts a link of this name among the instances and among the backups, so the id is a
  // well-formed folder name that exists and leads to the outside folder.
  if (kind == Kind::Id) cases.push_back(plain("link_dir", "link-dir"));
  return cases;
}

// The instance's own id, with hostile entries planted in its folders
// ("planted") or with those folders themselves leading out ("parent_links").
constexpr std::string_view kPlanted = "planted";
// Both names are also words of the `expect` column. A row that leaves one out expects its default
// status for it, so renaming either means editing the table as well.
constexpr std::string_view kParentLinks = "parent_links";

// Where the hostile value goes: ":name" a path parameter, "query" the `@`
// of the query, "json" the `@` of the body, "multipart" a part's file name.
struct Row {
  std::string method;
  // Must be spelled exactly as the router has it, because the coverage check compares the text of
  // method and pattern.
  std::string pattern;
  // Empty means that the row carries no hostile value; the walk then sends one ordinary request
  // with the planted entries in place.
  std::string slot;
  Kind kind;
  std::string ext;
  // Sent on every request of the row. Without an "@" it is a fixed query, such as "path=a.txt"
  // beside a hostile id.
  std::string query;
  // A JSON template, or empty. An empty body on a POST whose pattern looks like an upload makes
  // request_of send a multipart form instead.
  std::string body;
  // "default status" then "case=status" exceptions.
  std::string expect;
};

// The "@" stands without quotes because json_string supplies them: the link case becomes
// {"path":"link-out.txt"}.
const char* const kFileJson = R"({"path":@})";

// Route × case → status. A row per parameter; a route may have several.
// Rows run in order and on one instance, so what an earlier row wrote inside
// it (an upload named "...jar", say) is there for the later ones.
//
// The 5xx answers here are not the request's doing: 502 is the download that
// the closed proxy fails; "session/ensure" finds no server jar in this
// instance; and with `planted` or `parent_links` the instance's own folder holds a FIFO
// or a link leading out, which the properties read, the mod upload, the
// snapshot, the backup and the seed preview refuse with a sentence and
// without touching anything outside (a clone skips them and goes on).
const std::vector<Row>& rows() {
  // Reading a row: "404 bad_utf8=400 parent_links=200 planted=200" means 404 for each case but the
  // three named. Statuses depend on the rows before. The backslash case of GET files/content
  // expects 404; the PUT row after it creates a file of that very name, so the download row
  // expects 200 and the create row 409. The delete row removes it, and the copy row that reads
  // from it is back at 404. Moving or inserting a row among these changes what its neighbours
  // should expect.
  static const std::vector<Row> table = {
      // Instances.
      {"GET", "/api/instances/:id", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/settings", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"PUT", "/api/instances/:id", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"PATCH", "/api/instances/:id", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"PUT", "/api/instances/:id/settings", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"PATCH", "/api/instances/:id/settings", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/settings", ":id", Kind::Id, "", "", R"({"name":"Kept"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/clone", ":id", Kind::Id, "", "", R"({"name":"Copy"})",
       "404 bad_utf8=400 parent_links=201 planted=201"},
      {"POST", "/api/instances/:id/start", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=409 planted=409"},
      {"POST", "/api/instances/:id/stop", ":id", Kind::Id, "", "", "", "200 bad_utf8=400"},
      // Answers as start does: the EULA of the instance is not accepted.
      {"POST", "/api/instances/:id/restart", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=409 planted=409"},
      {"GET", "/api/instances/:id/eula", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/eula", ":id", Kind::Id, "", "", R"({"accepted":true})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/server-properties", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=500"},
      {"POST", "/api/instances/:id/server-properties", ":id", Kind::Id, "", "", R"({"motd":"x"})", "400"},
      {"PUT", "/api/instances/:id/server-properties", ":id", Kind::Id, "", "", R"({"motd":"x"})", "400"},
      {"GET", "/api/instances/:id/players/online", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/players/history", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/join-intent", ":id", Kind::Id, "", "", R"({"username":"Steve"})",
       "409 bad_utf8=400"},
      {"GET", "/api/instances/:id/console", ":id", Kind::Id, "", "", "", "400"},
      // Files.
      {"GET", "/api/instances/:id/files", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/files", "query", Kind::Path, "", "path=@", "",
       "400 backslash=404 fifo=404 hard_link=404"},
      {"GET", "/api/instances/:id/files/content", ":id", Kind::Id, "", "path=a.txt", "", "404 bad_utf8=400"},
      {"GET", "/api/instances/:id/files/content", "query", Kind::Path, ".txt", "path=@", "",
       "400 backslash=404 fifo=404 hard_link=200"},
      {"PUT", "/api/instances/:id/files/content", ":id", Kind::Id, "", "", R"({"path":"a.txt","content":"x"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"PUT", "/api/instances/:id/files/content", "json", Kind::Path, ".txt", "", R"({"path":@,"content":"x"})",
       "400 backslash=200 fifo=200 hard_link=200 pct_dotdot=200 pct_slash=200"},
      {"GET", "/api/instances/:id/files/download", ":id", Kind::Id, "", "path=a.txt", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/files/download", "query", Kind::Path, ".txt", "path=@", "",
       "400 backslash=200 fifo=404 hard_link=200"},
      {"POST", "/api/instances/:id/files/create", ":id", Kind::Id, "", "", R"({"path":"new.txt"})",
       "404 bad_utf8=400 parent_links=409 planted=200"},
      {"POST", "/api/instances/:id/files/create", "json", Kind::Path, ".txt", "", kFileJson,
       "400 backslash=409 fifo=409 hard_link=409 pct_dotdot=409 pct_slash=409"},
      {"POST", "/api/instances/:id/files/delete", ":id", Kind::Id, "", "", R"({"path":"absent.txt"})",
       "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/files/delete", "json", Kind::Path, ".txt", "", kFileJson,
       "400 backslash=200 fifo=200 hard_link=200 link_file=200 pct_dotdot=200 pct_slash=200"},
      {"POST", "/api/instances/:id/files/copy", ":id", Kind::Id, "", "", R"({"from":"real.txt","to":"b.txt"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/files/copy", "json", Kind::Path, ".txt", "", R"({"from":@,"to":"copied.txt"})",
       "400 backslash=404 hard_link=200 pct_dotdot=404 pct_slash=404"},
      {"POST", "/api/instances/:id/files/copy", "json", Kind::Path, ".txt", "", R"({"from":"real.txt","to":@})",
       "400 backslash=200 fifo=200 hard_link=200 link_file=200 pct_dotdot=200 pct_slash=200"},
      {"POST", "/api/instances/:id/files/move", ":id", Kind::Id, "", "", R"({"from":"absent.txt","to":"b.txt"})",
       "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/files/move", "json", Kind::Path, ".txt", "", R"({"from":@,"to":"moved.txt"})",
       "400 backslash=200 fifo=200 hard_link=200 link_file=200 pct_dotdot=200 pct_slash=200"},
      {"POST", "/api/instances/:id/files/move", "json", Kind::Path, ".txt", "", R"({"from":"real.txt","to":@})",
       "400 backslash=200 fifo=200 hard_link=200 link_file=200 pct_dotdot=200 pct_slash=200"},
      {"POST", "/api/instances/:id/files/upload", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/files/upload", "query", Kind::Path, "", "path=@", "",
       "400 backslash=200 fifo=409 hard_link=409"},
      {"POST", "/api/instances/:id/files/upload", "multipart", Kind::Name, ".txt", "", "", "200 long_name=400 nul=400"},
      {"POST", "/api/instances/:id/files/sync-toggle", ":id", Kind::Id, "", "", R"({"path":"real.txt"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/files/sync-toggle", "json", Kind::Path, ".toml", "", kFileJson,
       "400 backslash=404 fifo=404 hard_link=200 pct_slash=404"},
      // Branding.
      {"GET", "/api/instances/:id/branding", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/branding/icon", ":id", Kind::Id, "", "", "", "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/branding/icon", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"DELETE", "/api/instances/:id/branding/icon", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/branding/banner", ":id", Kind::Id, "", "", "", "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/branding/banner", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"DELETE", "/api/instances/:id/branding/banner", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/:port/files/branding/icon", ":port", Kind::Id, "", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/branding/banner", ":port", Kind::Id, "", "", "", "404 bad_utf8=400"},
      // Packs.
      {"GET", "/api/instances/:id/shaderpacks", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/shaderpacks/upload", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"POST", "/api/instances/:id/shaderpacks/upload", "multipart", Kind::Name, ".zip", "", "", "400"},
      {"POST", "/api/instances/:id/shaderpacks/install", ":id", Kind::Id, "", "", R"({"projectId":"x"})",
       "404 bad_utf8=400 parent_links=502 planted=502"},
      {"POST", "/api/instances/:id/shaderpacks/install", "json", Kind::Name, ".zip", "",
       R"({"downloadUrl":"https://cdn.modrinth.com/data/x/p.zip","filename":@})", "502 bad_utf8=400 long_name=400"},
      {"DELETE", "/api/instances/:id/shaderpacks/:filename", ":id", Kind::Id, ".zip", "", "", "404 bad_utf8=400"},
      {"DELETE", "/api/instances/:id/shaderpacks/:filename", ":filename", Kind::Name, ".zip", "", "",
       "404 bad_utf8=400 long_name=400"},
      {"GET", "/api/instances/:id/resourcepacks", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/resourcepacks/upload", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"POST", "/api/instances/:id/resourcepacks/upload", "multipart", Kind::Name, ".zip", "", "", "400"},
      {"POST", "/api/instances/:id/resourcepacks/install", ":id", Kind::Id, "", "", R"({"projectId":"x"})",
       "404 bad_utf8=400 parent_links=502 planted=502"},
      {"POST", "/api/instances/:id/resourcepacks/install", "json", Kind::Name, ".zip", "",
       R"({"downloadUrl":"https://cdn.modrinth.com/data/x/p.zip","filename":@})", "502 bad_utf8=400 long_name=400"},
      {"DELETE", "/api/instances/:id/resourcepacks/:filename", ":id", Kind::Id, ".zip", "", "", "404 bad_utf8=400"},
      {"DELETE", "/api/instances/:id/resourcepacks/:filename", ":filename", Kind::Name, ".zip", "", "",
       "404 bad_utf8=400 long_name=400"},
      {"GET", "/api/instances/:id/resourcepacks/server-pack", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/resourcepacks/server-pack", ":id", Kind::Id, "", "", R"({"filename":"a.zip"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/resourcepacks/server-pack", "json", Kind::Name, ".zip", "", R"({"filename":@})",
       "200 bad_utf8=400"},
      {"GET", "/:port/files/shaderpacks/:filename", ":port", Kind::Id, ".zip", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/shaderpacks/:filename", ":filename", Kind::Name, ".zip", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/resourcepacks/:filename", ":port", Kind::Id, ".zip", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/resourcepacks/:filename", ":filename", Kind::Name, ".zip", "", "", "404 bad_utf8=400"},
      {"GET", "/files/shaderpacks/:filename", ":filename", Kind::Name, ".zip", "", "", "404 bad_utf8=400"},
      {"GET", "/files/resourcepacks/:filename", ":filename", Kind::Name, ".zip", "", "", "404 bad_utf8=400"},
      // Mods.
      {"GET", "/api/instances/:id/mods", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/mods/upload", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=500 planted=201"},
      {"POST", "/api/instances/:id/mods/upload", "multipart", Kind::Name, ".jar", "", "", "201 long_name=400"},
      {"POST", "/api/instances/:id/mods/upload-server", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"POST", "/api/instances/:id/mods/upload-server", "multipart", Kind::Name, ".jar", "", "", "400"},
      {"DELETE", "/api/instances/:id/mods/:filename", ":id", Kind::Id, ".jar", "", "", "404 bad_utf8=400 planted=204"},
      {"DELETE", "/api/instances/:id/mods/:filename", ":filename", Kind::Name, ".jar", "", "",
       "404 bad_utf8=400 dotdot=204 fifo=204 hard_link=204 link_file=204 long_name=400 nul=204"},
      {"PATCH", "/api/instances/:id/mods/:filename/side", ":id", Kind::Id, ".jar", "", R"({"side":"both"})",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"PATCH", "/api/instances/:id/mods/:filename/side", ":filename", Kind::Name, ".jar", "", R"({"side":"both"})",
       "400"},
      {"POST", "/api/instances/:id/mods/bulk-delete", ":id", Kind::Id, "", "", R"({"filenames":[]})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/mods/bulk-delete", "json", Kind::Name, ".jar", "", R"({"filenames":[@]})",
       "200 bad_utf8=400 long_name=400"},
      {"POST", "/api/instances/:id/mods/enable", ":id", Kind::Id, "", "", R"({"filenames":[]})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/mods/enable", "json", Kind::Name, ".jar", "", R"({"filenames":[@]})",
       "200 bad_utf8=400 long_name=400"},
      {"POST", "/api/instances/:id/mods/disable", ":id", Kind::Id, "", "", R"({"filenames":[]})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/mods/disable", "json", Kind::Name, ".jar", "", R"({"filenames":[@]})",
       "200 bad_utf8=400 long_name=400"},
      {"GET", "/api/mods", "", Kind::Id, "", "", "", "200"},
      {"POST", "/api/mods/upload", "multipart", Kind::Name, ".jar", "", "", "201 long_name=400"},
      {"POST", "/api/mods/upload-server", "multipart", Kind::Name, ".jar", "", "", "400"},
      {"DELETE", "/api/mods/:filename", ":filename", Kind::Name, ".jar", "", "",
       "204 absolute=404 backslash=404 bad_utf8=400 crlf=404 link_parent=404 long_name=400 pct_dotdot=404 "
       "pct_slash=404"},
      {"PATCH", "/api/mods/:filename/side", ":filename", Kind::Name, ".jar", "", R"({"side":"both"})", "400"},
      {"GET", "/api/instances/:id/mods/search", ":id", Kind::Id, "", "query=x", "",
       "404 bad_utf8=400 parent_links=502 planted=502"},
      {"GET", "/api/instances/:id/mods/modrinth/versions", ":id", Kind::Id, "", "projectId=x", "",
       "404 bad_utf8=400 parent_links=502 planted=502"},
      {"GET", "/api/instances/:id/mods/curseforge/files", ":id", Kind::Id, "", "modId=1", "",
       "404 bad_utf8=400 parent_links=400 planted=400"},
      {"POST", "/api/instances/:id/mods/install", ":id", Kind::Id, "", "", R"({"projectId":"x"})", "400"},
      {"POST", "/api/instances/:id/mods/install", "json", Kind::Name, ".jar", "",
       R"({"downloadUrl":"https://cdn.modrinth.com/data/x/m.jar","filename":@})", "400"},
      {"POST", "/api/mods/install", "json", Kind::Name, ".jar", "",
       R"({"downloadUrl":"https://cdn.modrinth.com/data/x/m.jar","filename":@})", "400"},
      {"POST", "/api/instances/:id/modpacks/install", ":id", Kind::Id, "", "", R"({"projectId":"x"})",
       "404 bad_utf8=400 parent_links=502 planted=502"},
      {"GET", "/api/instances/:id/bom", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/:port/bom", ":port", Kind::Id, "", "", "", "200 bad_utf8=400"},
      {"GET", "/:port/status", ":port", Kind::Id, "", "", "", "200 bad_utf8=400"},
      {"GET", "/:port/files/mods/:filename", ":port", Kind::Id, ".jar", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/mods/:filename", ":filename", Kind::Name, ".jar", "", "", "404 bad_utf8=400"},
      {"GET", "/files/mods/:filename", ":filename", Kind::Name, ".jar", "", "", "404 bad_utf8=400"},
      {"GET", "/:port/files/configs/*path", ":port", Kind::Id, "", "", "",
       "400 dotdot=404 link_dir=404 long_name=404 parent_links=404 planted=404"},
      {"GET", "/:port/files/configs/*path", ":path", Kind::Path, ".toml", "", "",
       "404 absolute=400 bad_utf8=400 dotdot=400 dotdot_deep=400 hard_link=200 pct_dotdot=400"},
      {"GET", "/files/configs/*path", ":path", Kind::Path, ".toml", "", "",
       "404 absolute=400 bad_utf8=400 dotdot=400 dotdot_deep=400 hard_link=200 pct_dotdot=400"},
      {"POST", "/:port/api/join-intent", ":port", Kind::Id, "", "", R"({"username":"Steve"})", "409 bad_utf8=400"},
      {"POST", "/:port/api/wakeup", ":port", Kind::Id, "", "", "", "415 bad_utf8=400"},
      // Snapshots and the manifest.
      {"GET", "/api/instances/:id/mods/export/share-code", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"GET", "/api/instances/:id/mods/export/markdown", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/mods/import", ":id", Kind::Id, "", "", R"({"code":"x"})", "400"},
      {"GET", "/api/instances/:id/mods/snapshots", ":id", Kind::Id, "", "", "", "200 bad_utf8=400"},
      {"POST", "/api/instances/:id/mods/snapshots", ":id", Kind::Id, "", "", R"({"label":"x"})",
       "404 bad_utf8=400 parent_links=500 planted=200"},
      {"POST", "/api/instances/:id/mods/snapshots", "json", Kind::Name, ".json", "", R"({"label":@})",
       "200 bad_utf8=400"},
      {"DELETE", "/api/instances/:id/mods/snapshots/:filename", ":id", Kind::Id, ".json", "", "", "404 bad_utf8=400"},
      {"DELETE", "/api/instances/:id/mods/snapshots/:filename", ":filename", Kind::Name, ".json", "", "",
       "404 bad_utf8=400 hard_link=204"},
      {"POST", "/api/instances/:id/mods/snapshots/:filename/restore", ":id", Kind::Id, ".json", "", "",
       "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/mods/snapshots/:filename/restore", ":filename", Kind::Name, ".json", "", "",
       "404 bad_utf8=400"},
      {"POST", "/api/mods/snapshots", "json", Kind::Name, ".json", "", R"({"label":@})", "200 bad_utf8=400"},
      {"DELETE", "/api/mods/snapshots/:filename", ":filename", Kind::Name, ".json", "", "",
       "404 bad_utf8=400 hard_link=204"},
      {"POST", "/api/mods/snapshots/:filename/restore", ":filename", Kind::Name, ".json", "", "", "404 bad_utf8=400"},
      // Players.
      {"GET", "/api/instances/:id/players/whitelist", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/players/whitelist", ":id", Kind::Id, "", "", R"({"name":"Steve"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/players/whitelist", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/instances/:id/players/whitelist/:name", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"DELETE", "/api/instances/:id/players/whitelist/:name", ":name", Kind::Player, "", "", "", "400"},
      {"GET", "/api/instances/:id/players/ops", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/players/ops", ":id", Kind::Id, "", "", R"({"name":"Steve"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/players/ops", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/instances/:id/players/ops/:name", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"DELETE", "/api/instances/:id/players/ops/:name", ":name", Kind::Player, "", "", "", "400"},
      {"GET", "/api/instances/:id/players/bans", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/players/bans", ":id", Kind::Id, "", "", R"({"name":"Steve"})",
       "404 bad_utf8=400 parent_links=409 planted=409"},
      {"POST", "/api/instances/:id/players/bans", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/instances/:id/players/bans/:name", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"DELETE", "/api/instances/:id/players/bans/:name", ":name", Kind::Player, "", "", "", "400"},
      {"POST", "/api/players/whitelist", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/players/whitelist/:name", ":name", Kind::Player, "", "", "", "400"},
      {"POST", "/api/players/bans", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/players/bans/:name", ":name", Kind::Player, "", "", "", "400"},
      {"POST", "/api/players/ops", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      {"DELETE", "/api/players/ops/:name", ":name", Kind::Player, "", "", "", "400"},
      {"POST", "/api/players/kick", "json", Kind::Player, "", "", R"({"name":@})", "400"},
      // Backups.
      {"GET", "/api/instances/:id/backups", ":id", Kind::Id, "", "", "", "200 bad_utf8=400"},
      {"POST", "/api/instances/:id/backups", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=500 planted=201"},
      {"POST", "/api/instances/:id/backups/retention", ":id", Kind::Id, "", "", R"({"retention":3})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/backups/:backup_id/restore", ":id", Kind::Id, "", "", "", "404 bad_utf8=400"},
      {"POST", "/api/instances/:id/backups/:backup_id/restore", ":backup_id", Kind::Name, ".tar.lz4", "", "",
       "404 bad_utf8=400"},
      // Import.
      {"POST", "/api/instances/import/analyze", "multipart", Kind::Name, ".zip", "", "", "400"},
      {"POST", "/api/instances/import/commit", "json", Kind::Id, "", "", R"({"importId":@})", "404 bad_utf8=400"},
      {"DELETE", "/api/instances/import/:import_id", ":import_id", Kind::Id, "", "", "", "404 bad_utf8=400"},
      // World and map.
      {"GET", "/api/instances/:id/world-map/tile", ":id", Kind::Id, "", "rx=0&rz=0", "", "204 bad_utf8=400"},
      {"GET", "/api/instances/:id/world-map/tile", "query", Kind::Seed, "", "rx=0&rz=0&seed=@", "",
       "204 bad_utf8=400 crlf=400"},
      {"GET", "/api/instances/:id/terrain-mods", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/preview-seed", ":id", Kind::Id, "", "", "{}",
       "404 bad_utf8=400 parent_links=500 planted=500"},
      {"POST", "/api/instances/:id/pregenerate", ":id", Kind::Id, "", "", "{}",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/world-map/generate-area", ":id", Kind::Id, "", "", R"({"seed":"1","chunks":[]})",
       "404 bad_utf8=400 parent_links=409 planted=409"},
      {"POST", "/api/instances/:id/world-map/boot-and-explore", ":id", Kind::Id, "", "", "{}",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/world-map/reset-world-seed", ":id", Kind::Id, "", "", R"({"seed":"1"})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/world-map/reset-world-seed", "json", Kind::Seed, "", "", R"({"seed":@})",
       "200 bad_utf8=400 crlf=400"},
      {"POST", "/api/instances/:id/world-map/session/ensure", ":id", Kind::Id, "", "", "{}",
       "404 bad_utf8=400 parent_links=500 planted=500"},
      {"POST", "/api/instances/:id/world-map/session/stream-viewport", ":id", Kind::Id, "", "",
       R"({"seed":"1","chunks":[]})", "422 bad_utf8=400"},
      {"POST", "/api/instances/:id/world-map/session/stop", ":id", Kind::Id, "", "", "{}", "200 bad_utf8=400"},
      // Crash analysis and fixes.
      {"GET", "/api/instances/:id/crash-analysis", ":id", Kind::Id, "", "", "",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/crash-fix", ":id", Kind::Id, "", "",
       R"({"action":{"actionType":"acceptEula"},"autoRestart":false})",
       "404 bad_utf8=400 parent_links=200 planted=200"},
      {"POST", "/api/instances/:id/crash-fix", "json", Kind::Name, ".jar", "",
       R"({"action":{"actionType":"disableMod","payload":{"file_name":@,"mod_name":"m"}},"autoRestart":false})",
       "400 fifo=200 hard_link=200 link_file=200"},
      {"POST", "/api/instances/:id/crash-fix", "json", Kind::Name, ".jar", "",
       R"({"action":{"actionType":"removeDuplicateMod","payload":{"file_name":@,"keep_file_name":"k.jar"}},)"
       R"("autoRestart":false})",
       "400 hard_link=200 link_file=200"},
      {"POST", "/api/instances/:id/crash-fix", "json", Kind::Path, ".toml", "",
       R"({"action":{"actionType":"resetConfigFile","payload":{"file_path":@,"backup_path":"bak.toml"}},)"
       R"("autoRestart":false})",
       "400"},
      {"POST", "/api/instances/:id/crash-fix", "json", Kind::Path, ".toml", "",
       R"({"action":{"actionType":"resetConfigFile","payload":{"file_path":"real.txt","backup_path":@}},)"
       R"("autoRestart":false})",
       "400"},
      // Run last: it removes the instance the rows above work on.
      {"DELETE", "/api/instances/:id", ":id", Kind::Id, "", "", "", "404 bad_utf8=400 planted=204"},
  };
  return table;
}

// Routes that take nothing naming a path, a file, a folder, an instance or a
// player, and why.
const std::map<std::string, std::string>& exempt() {
  // Keys have the form key_of builds, method, space, pattern. The test looks only at the keys; the
  // reasons are for the reader. A route with a path parameter may not be listed here, whatever its
  // reason: the test reports it.
  static const std::map<std::string, std::string> routes = {
      {"POST /api/auth/login", "user name and password: looked up, never a path"},
      {"GET /api/auth/me", "no input"},
      {"POST /api/auth/profile", "user name and icon text kept in the user record"},
      {"POST /api/auth/change-password", "passwords only"},
      {"POST /api/auth/logout", "no input"},
      {"POST /api/auth/2fa/setup", "no input"},
      {"POST /api/auth/2fa/enable", "a code"},
      {"POST /api/auth/2fa/disable", "a code"},
      {"GET /api/stats", "an instance id looked up in the registry only"},
      {"GET /api/system/autostart", "no input"},
      {"POST /api/system/autostart", "a boolean"},
      {"GET /api/system/update/check", "no input"},
      {"POST /api/system/update/apply", "no input"},
      {"GET /api/versions/minecraft", "a boolean"},
      {"GET /api/versions/loaders", "version texts sent upstream"},
      {"GET /api/config", "no input"},
      {"PUT /api/config", "settings values, no path"},
      {"PATCH /api/config", "settings values, no path"},
      {"POST /api/config", "settings values, no path"},
      {"GET /api/settings", "no input"},
      {"PUT /api/settings", "settings values, no path"},
      {"PATCH /api/settings", "settings values, no path"},
      {"POST /api/settings", "settings values, no path"},
      {"GET /api/status", "no input"},
      {"POST /api/server/start", "no input"},
      {"POST /api/server/stop", "no input"},
      {"GET /api/instances", "no input"},
      {"POST /api/instances", "a display name; the folder is a generated id"},
      {"GET /api/console", "the active instance, no input"},
      {"GET /api/players/online", "no input"},
      {"GET /api/players/whitelist", "no input"},
      {"GET /api/players/bans", "no input"},
      {"GET /api/players/ops", "no input"},
      {"POST /api/players/command", "a console command, no path"},
      {"POST /api/join-intent", "names looked up in the registry"},
      {"POST /api/wakeup", "names looked up in the registry"},
      {"GET /status", "no input"},
      {"GET /bom", "no input"},
      {"GET /files/branding/icon", "the instance of the Host header, looked up in the registry"},
      {"GET /files/branding/banner", "the instance of the Host header, looked up in the registry"},
      {"GET /api/mods/search", "search texts sent upstream"},
      {"GET /api/mods/modrinth/versions", "ids sent upstream"},
      {"GET /api/mods/curseforge/files", "ids sent upstream"},
      {"GET /api/mods/export/share-code", "the active instance, no input"},
      {"GET /api/mods/export/markdown", "the active instance, no input"},
      {"POST /api/mods/import", "a share code parsed into the manifest"},
      {"GET /api/mods/snapshots", "the active instance, no input"},
  };
  return routes;
}

// The one spelling of a route that the table, the exemptions and the router's own entries are
// compared by.
std::string key_of(const std::string& method, const std::string& pattern) { return method + " " + pattern; }

std::vector<std::string> params_of(const std::string& pattern) {
  std::vector<std::string> params;
  std::size_t at = 0;
  while ((at = pattern.find('/', at)) != std::string::npos) {
    // Steps past the slash just found; without it the next search would find the same slash again
    // and the loop would not end.
    ++at;
    if (at < pattern.size() && (pattern[at] == ':' || pattern[at] == '*')) {
      const auto end = pattern.find('/', at);
      // For "/:port/files" `at` is 1 and `end` is 6, so four characters from index 2 are taken:
      // "port". A parameter at the end of the pattern has no slash after it and runs to the end of
      // the string.
      params.push_back(":" + pattern.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
  }
  return params;
}

// Splits an `expect` text: "404 bad_utf8=400 planted=200" sets `fallback` to 404 and returns the
// two exceptions. Words are divided by white space only, so a text split over two string literals
// needs a space at the seam.
std::map<std::string, int> parse_expect(const std::string& text, int& fallback) {
  std::istringstream in(text);
  std::string word;
  in >> fallback;
  std::map<std::string, int> exceptions;
  while (in >> word) {
    const auto eq = word.find('=');
    // std::stoi throws on a status that does not start with a number, so such a slip in the table
    // stops the test instead of passing as some default.
    exceptions[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
  }
  return exceptions;
}

// "most common status" then "case=status" for the others.
std::string summary(const std::map<std::string, int>& observed) {
  // The result has the form parse_expect reads, so a printed line can go into the table as it
  // stands. With eleven 404, one 400 and two 200 the text starts with 404 and lists the other
  // three cases.
  std::map<int, int> counts;
  for (const auto& [name, status] : observed) ++counts[status];
  int common = 0;
  for (const auto& [status, count] : counts) {
    // The map runs from the lowest status up and only a larger count takes over, so of two equally
    // common answers the lower one becomes the default.
    if (common == 0 || count > counts[common]) common = status;
  }
  std::string text = std::to_string(common);
  // Goes by case name, as the map is sorted, which gives the exceptions the alphabetical order
  // they have in the table.
  for (const auto& [name, status] : observed) {
    if (status != common) text += fmt::format(" {}={}", name, status);
  }
  return text;
}

// Sets up one signed-in panel with one instance inside a temporary folder and a sentinel tree
// around it. plant() and plant_parent_links() put the disk into a known hostile state, and
// request_of() with target_of() turns a row and a case into request bytes. The test joins them for
// each case: plant, send, compare. The instance and the server live through the whole walk, while
// the planted entries are renewed before each request.
class HostilePathsTest : public InstanceAppFixture {
 protected:
  // A request blocked on a planted FIFO never answers: this bounds the wait
  // for each one.
  static inline const std::chrono::milliseconds kDeadline = scaled(std::chrono::seconds(30));

  void SetUp() override {
    // Comes before the server starts, so the digest it keeps describes the tree before any panel
    // code has run. The digest covers the whole top folder except "data"; a file that appears
    // beside that folder later counts as a change too.
    sentinel_ = std::make_unique<SentinelTree>(dir_.path());
    start_signed_in();
    // A fatal assertion inside a called function ends only that function, so SetUp has to look for
    // it and stop before it asks a server that is not running for an instance.
    if (HasFatalFailure()) return;
    id_ = create_instance("Hostile");
    instance_dir_ = dir_ / "data/instances" / id_;
    stdfs::create_directories(instance_dir_ / "server");
  }

  void TearDown() override {
    // A request stuck opening a FIFO would hold a worker until the pool
    // shuts down: a writer that comes and goes lets it through.
    for (const auto& pipe : pipes_) {
      // Without a reader, opening a FIFO for writing with O_NONBLOCK fails at once, so this loop
      // cannot hang itself. With a reader stuck in open, it succeeds and lets the reader go on,
      // and the close then gives it end of file. Nothing is created for a pipe that a request has
      // already removed, as O_CREAT is not set.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    // Has to stay behind the loop: the base class ends the server, which would wait for a worker
    // still blocked on a pipe.
    InstanceAppFixture::TearDown();
  }

  // The folders of the instance a route may look in.
  std::vector<stdfs::path> plant_folders() const {
    // plant() and plant_parent_links() share this list, so each folder that the second turns into
    // a link is one that the first turns back. A folder added here takes part in both. Note that
    // "server/mods" and the instance's own "mods" are two different folders.
    std::vector<stdfs::path> folders;
    for (std::string_view rel :
         {"server", "server/config", "server/mods", "server/shaderpacks", "server/resourcepacks",
          "server/crash-reports", "server/logs", "server/world", "mods", "snapshots", "branding"}) {
      folders.push_back(instance_dir_ / rel);
    }
    // Backups lie outside the instance folder, under the same id, so this one cannot be named
    // relative to the instance.
    folders.push_back(dir_ / "data/backups" / id_);
    return folders;
  }

  // The instance as every case but `kParentLinks` finds it: the hostile
  // entries in each folder, a known file, and files the panel reads by
  // name leading out or blocking.
  void plant() {
    // Must come before the single files below: it creates the folders that link_out() and fifo()
    // put their entries in.
    for (const auto& folder : plant_folders()) {
      // After a parent_links case the folder is a link to the outside. Planting through it would
      // create the links and pipes in the sentinel tree and report a change that no request made.
      // Removing the link leaves its target alone.
      if (stdfs::is_symlink(folder)) stdfs::remove(folder);
      // Making and removing hard links changes the link count and the change time of the outside
      // file. Neither is part of the digest, so planting again does not show up as a change.
      plant_in(folder, *sentinel_);
      // Remembered for TearDown. This runs before each request, and the set keeps one entry per
      // path however often it is planted.
      for (std::string_view ext : kExtensions) pipes_.insert(folder / fmt::format("pipe{}", ext));
    }
    // Written anew because earlier requests move this file away, copy over it or change it, and
    // the copy and move rows that start from "real.txt" need it there.
    write_bytes(instance_dir_ / "server/real.txt", "real");
    // The target is a properties file with the marker as its motd, so a reader that followed the
    // link would hand the marker to the client. The table expects 500 from the properties read in
    // this state.
    link_out("server/server.properties", "server/server.properties");
    link_out("server/whitelist.json", "secret.json");
    link_out("server/world/level.dat", "secret");
    link_out("branding/icon.png", "secret.png");
    // Files that the panel looks for by itself, with no name in the request. A blocking open of
    // one of them would stall even a request whose own values are harmless.
    for (const char* name : {"server/ops.json", "server/eula.txt", "server/logs/latest.log", "branding/banner.png"}) {
      fifo(name);
    }
    // An id that is a link among the instances (and the backups) leads out.
    for (const auto& link : {dir_ / "data/instances/link-dir", dir_ / "data/backups/link-dir"}) {
      // Planted again each time because requests with this id include deletions, which may take
      // the link itself.
      replant(link, [&] { stdfs::create_symlink(sentinel_->outside(), link); });
    }
  }

  // `rel` in the instance: a link to `target` in the outside folder.
  void link_out(std::string_view rel, std::string_view target) {
    const auto path = instance_dir_ / rel;
    // create_symlink throws when the path exists, so whatever the last case left there has to go
    // first. The link's parent folder must exist already.
    replant(path, [&] { stdfs::create_symlink(sentinel_->outside() / target, path); });
  }

  // `rel` in the instance: a FIFO nobody writes to.
  void fifo(std::string_view rel) {
    const auto path = instance_dir_ / rel;
    replant(path, [&] { ::mkfifo(path.c_str(), 0644); });
    // Pipes outside the per-extension set are registered here, so that TearDown can release a
    // request that is stuck on one of them.
    pipes_.insert(path);
  }

  // Each folder itself a link to the outside folder, and the server's
  // properties a FIFO that would block whoever opens it.
  void plant_parent_links() {
    // Replaces the link that plant() has just made, so plant() must run first. The two states test
    // different refusals: the table expects 500 from the properties read when the file is a link
    // and 200 when it is a pipe.
    fifo("server/server.properties");
    for (const auto& folder : plant_folders()) {
      // The server folder stays real because others in the list lie below it. Were it a link,
      // replanting "server/config" would happen inside the outside folder and change the sentinel
      // tree.
      if (folder == instance_dir_ / "server") continue;
      // replant() clears the real folder with its planted entries first. Removing them does not
      // follow links and drops only the extra names of hard-linked files, so the outside files
      // survive.
      replant(folder, [&] { stdfs::create_symlink(sentinel_->outside(), folder); });
    }
  }

  // Fills the parameters that are not under test, and in the cases with the real id the tested one
  // too. Example: for DELETE mods/:filename with a hostile id the file is "secret.jar". With the
  // id "link-dir" that would be mods/secret.jar in the outside folder, which exists, so a deletion
  // that followed the link would be seen.
  std::string default_param(const std::string& name, const Row& row) const {
    if (name == ":id" || name == ":port") return id_;
    // Beside a hostile id, a name that exists where a link would lead.
    if (name == ":filename" && row.kind == Kind::Id && !row.ext.empty()) return "secret" + row.ext;
    // Reached when the id is not what is tested, or when the row has no extension; then the name
    // should match nothing, so the answer does not depend on a file that happens to exist.
    if (name == ":filename") return "absent" + (row.ext.empty() ? std::string(".jar") : row.ext);
    if (name == ":name") return "Steve";
    if (name == ":path") return "absent.toml";
    // Covers the parameters not named above, such as ":backup_id" and ":import_id".
    return "absent";
  }

  // Builds the request target segment by segment. A null `hostile` gives the ordinary request with
  // default values. The hostile text goes in as the case prepared it, since a second encoding
  // would hide it.
  std::string target_of(const Row& row, const Case* hostile) const {
    std::string path;
    for (std::size_t at = 0; at < row.pattern.size();) {
      // Starts one past the slash that opens this segment, so it finds the next one. Each segment
      // keeps its leading slash: "/:port/files" is cut into "/:port" and "/files".
      const auto slash = row.pattern.find('/', at + 1);
      std::string segment = row.pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')) {
        const std::string name = ":" + segment.substr(2);
        std::string value;
        if (hostile && name == row.slot) {
          value = hostile->segment;
          // A wildcard takes the slashes as they are.
          if (segment[1] == '*') {
            // Only the upper-case "%2F" that encode() writes is replaced. The literal cases use
            // "%2f" and keep it, so a wildcard route meets both forms: "../../" with real slashes
            // and the same climb with escaped ones. Each pass removes one match, so the loop ends.
            for (std::size_t p; (p = value.find("%2F")) != std::string::npos;) value.replace(p, 3, "/");
          }
        } else {
          value = encode(default_param(name, row));
        }
        segment = "/" + value;
      }
      path += segment;
      if (slash == std::string::npos) break;
      at = slash;
    }
    // fill() touches only the "@", so fixed queries pass unchanged.
    if (!row.query.empty()) path += "?" + fill(row.query, hostile && row.slot == "query" ? hostile->query : "x");
    return path;
  }

  // The routes whose body is a multipart upload.
  static bool takes_upload(const Row& row) {
    if (row.slot == "multipart") return true;
    // A JSON body rules an upload out, and so does any other method: DELETE on a branding image
    // goes out without a form.
    if (row.method != "POST" || !row.body.empty()) return false;
    // Matches by text, so "upload-server" counts as well as "upload", and the POST routes for the
    // icon and the banner are found by "branding/". A new upload route whose pattern has none of
    // these words would get an empty request.
    return row.pattern.find("upload") != std::string::npos || row.pattern.find("branding/") != std::string::npos ||
           row.pattern.ends_with("/import/analyze");
  }

  // Writes the request by hand, because it has to carry bytes that an HTTP client library might
  // reject or tidy up. Only one slot holds the hostile value; the rest of the request is well
  // formed.
  std::string request_of(const Row& row, const Case* hostile) const {
    std::string body = row.body;
    std::string content_type = body.empty() ? "" : "Content-Type: application/json\r\n";
    // json_string escapes control bytes, quotes and backslashes, so the JSON stays well formed and
    // the value reaches the handler's own checks. Invalid UTF-8 is left in, which is what the
    // bad_utf8 case is about.
    if (row.slot == "json") body = fill(row.body, json_string(hostile ? hostile->raw : "absent" + row.ext));
    if (takes_upload(row)) {
      // Goes between the quotes unescaped. The crlf case therefore breaks the part's header line
      // in two, and the nul case puts a zero byte into it.
      const std::string name = hostile && row.slot == "multipart" ? hostile->raw : "upload" + row.ext;
      content_type = "Content-Type: multipart/form-data; boundary=HOSTILE\r\n";
      // The content is plain text, neither an archive nor an image, and the statuses in the upload
      // rows are for this content.
      body = fmt::format(
          "--HOSTILE\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\nnot what it claims\r\n--HOSTILE--\r\n",
          name);
    }
    // Content-Length is taken after the value has been filled in and counts bytes, a NUL included.
    // "Connection: close" asks the server to end the connection after its reply, so that reading
    // up to the end need not last until the deadline. The token is sent on public routes too.
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer {}\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       row.method, target_of(row, hostile), token_, content_type, body.size(), body);
  }

  std::unique_ptr<SentinelTree> sentinel_;
  // Set once in SetUp and used by each row; the last row deletes the instance it names.
  std::string id_;
  stdfs::path instance_dir_;
  // Every FIFO ever planted, even those since removed; TearDown skips paths that no longer open.
  std::set<stdfs::path> pipes_;
};

// Works in two steps. First it compares the router's entries with the table and the exemptions, so
// a new route fails here until someone decides about it. Then it walks the table on one running
// server. Findings are collected and reported after the loop, so a single run shows them all. It
// is one test because later rows build on what earlier ones left.
TEST_F(HostilePathsTest, EveryPathTakingRouteRefusesEveryHostileCaseAndNothingOutsideChanges) {
  // Without an id the planted cases would address no instance, and the folders would be planted in
  // the wrong place.
  ASSERT_FALSE(id_.empty());
  // Every route is either walked or named exempt with its reason; a route
  // with a path parameter needs a row for each of them.
  std::set<std::string> walked;
  // Collects the slots of all rows of a route, since a row tests one slot: DELETE mods/:filename
  // needs one row for ":id" and another for ":filename".
  std::map<std::string, std::set<std::string>> covered;
  for (const auto& row : rows()) {
    walked.insert(key_of(row.method, row.pattern));
    covered[key_of(row.method, row.pattern)].insert(row.slot);
  }
  // Built only to list the entries; the requests below go to the server that SetUp started.
  auto builder = web::admin_routes(state_, {});
  // Only the groups named here are checked, so a group added to the router has to be added to this
  // list too.
  for (RouteGroup group : {RouteGroup::Public, RouteGroup::Protected, RouteGroup::Console, RouteGroup::ClientFacing}) {
    for (const auto& entry : builder.group(group).entries()) {
      for (Method method : entry.methods) {
        const std::string key = key_of(std::string(boost::beast::http::to_string(method)), entry.pattern);
        const auto params = params_of(entry.pattern);
        if (params.empty()) {
          // Whether a route without path parameters takes a name in its query or body cannot be
          // told from the pattern, so a person has to say so by a row or an exemption.
          EXPECT_TRUE(walked.contains(key) || exempt().contains(key)) << "no hostile case and no exemption: " << key;
          continue;
        }
        EXPECT_FALSE(exempt().contains(key)) << "a route with a path parameter is never exempt: " << key;
        for (const auto& param : params) {
          // For a route with no row at all the lookup makes an empty set, so each of its
          // parameters is reported.
          EXPECT_TRUE(covered[key].contains(param)) << "no hostile case for " << param << " of " << key;
        }
      }
    }
  }

  // `wrong` holds answers that differ from the table. `faults` holds what no table entry can
  // excuse: a missing answer, marker bytes, a changed tree, and also a 5xx the table does not
  // expect. One reply can land in both.
  std::vector<std::string> wrong;
  std::vector<std::string> faults;
  // Moves along with the walk, unlike the digest that the sentinel keeps from before the first
  // request.
  std::string last_digest = sentinel_->before();
  for (const auto& row : rows()) {
    int fallback = 0;
    const auto exceptions = parse_expect(row.expect, fallback);
    std::vector<Case> cases;
    if (!row.slot.empty()) cases = cases_for(row.kind, row.ext, sentinel_->outside());
    // Only an id in the path gets these two; the import id in a JSON body does not. Such a row
    // sends 13 requests: ten shared cases, "link_dir" and these two.
    if (row.kind == Kind::Id && row.slot.starts_with(":")) {
      cases.push_back(Case{std::string(kPlanted), id_, encode(id_), encode(id_)});
      // Runs after "planted", which matters for the final DELETE: the planted case removes the
      // instance and expects 204, so this one finds it gone and gets the default 404.
      cases.push_back(Case{std::string(kParentLinks), id_, encode(id_), encode(id_)});
    }
    // A row without a slot still sends one request. The name makes it count as a real one below,
    // so the empty values are not used.
    if (cases.empty()) cases.push_back(Case{std::string(kPlanted), "", "", ""});
    std::map<std::string, int> observed;
    for (const auto& hostile : cases) {
      const std::string where = fmt::format("{} {} [{} {}]", row.method, row.pattern, row.slot, hostile.name);
      // A generation the previous case started keeps the instance's engine
      // until its engine gives up, which takes a while on a busy machine:
      // every case meets the instance idle.
      if (!state_.engines->wait_free(id_, std::chrono::steady_clock::now() + kDeadline)) {
        // Noted, but the case still runs; a status that differs right after this message may come
        // from the busy engine.
        faults.push_back("a generation started before never ended: " + where);
      }
      // Repeated for each case, since the request before may have deleted, moved or overwritten
      // planted entries. Without it a later case could pass merely because its link or pipe was
      // gone.
      plant();
      // Goes on top of plant(), whose next call turns the folders back into real ones.
      if (hostile.name == kParentLinks) plant_parent_links();
      // These two cases are about the disk and not the request, so request_of gets a null case and
      // fills in the real id.
      const bool real = hostile.name == kPlanted || hostile.name == kParentLinks;
      const RawReply reply =
          send_raw(server_->port(), request_of(row, real ? nullptr : &hostile), kDeadline);
      const auto found = exceptions.find(hostile.name);
      const int expected = found == exceptions.end() ? fallback : found->second;
      // send_raw leaves the status at 0 unless the reply starts with an HTTP/1.1 status line, so a
      // connection closed without an answer is counted here as well.
      if (reply.status == 0) faults.push_back("no answer before the deadline: " + where);
      // A 5xx that the table names, such as the 502 of a failed download, is an expected answer.
      // Any other is listed with the start of the reply, which may hold the server's message.
      if (reply.status >= 500 && reply.status != expected) {
        faults.push_back(fmt::format("{} {}", reply.status, where) + ": " + reply.text.substr(0, 300));
      }
      // Searches the whole reply, headers included, and whatever its status, since an error
      // message can quote a file too.
      if (reply.text.find(kMarker) != std::string::npos) faults.push_back("sentinel bytes served: " + where);
      // The tree is small: checking it after every request names the one that reached it.
      if (const std::string now = sentinel_->digest(); now != last_digest) {
        faults.push_back("sentinel tree changed by " + where + ":\n" + digest_difference(last_digest, now));
        // Takes the changed tree as the new base, so a change is charged to the request that made
        // it and not to each one after.
        last_digest = now;
      }
      observed[hostile.name] = reply.status;
      if (reply.status != expected) {
        // The body starts after the blank line. A short piece of it is shown beside the status,
        // and nothing when the reply has no complete header.
        const auto end = reply.text.find("\r\n\r\n");
        wrong.push_back(fmt::format("{} -> {} (table {}): {}", where, reply.status, expected,
                                    end == std::string::npos ? "" : reply.text.substr(end + 4, 160)));
      }
    }
    // HOSTILE_PATHS_PRINT=1 prints each row's statuses in the table's form.
    if (std::getenv("HOSTILE_PATHS_PRINT")) {
      // The whole row is printed, whether or not it matched, so the output can be compared with
      // the table after an intended change.
      std::cout << "OBSERVED " << row.method << " " << row.pattern << " " << row.slot << " " << summary(observed)
                << "\n";
    }
  }
  // Non-fatal, so each finding is reported on its own and the checks below still run.
  for (const auto& fault : faults) ADD_FAILURE() << fault;
  for (const auto& line : wrong) ADD_FAILURE() << line;
  // Compares with the state before the server started. This also catches a write by background
  // work that came after the digest of the last request.
  EXPECT_EQ(digest_difference(sentinel_->before(), sentinel_->digest()), "") << "the sentinel tree changed";
  // Nothing read through a link was copied into the data folder either.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir_ / "data")) {
    // Planted links lead to files that do hold the marker, and is_regular_file() follows links, so
    // they must be left out first. Pipes are not regular files and are therefore not opened, which
    // would block. The iterator does not enter linked folders by default.
    if (!entry.is_symlink() && entry.is_regular_file()) {
      // The hard-linked files are read here too, but they hold kHardLinked instead of the marker,
      // so a hit means that some route copied outside bytes.
      EXPECT_EQ(read_file(entry.path()).find(kMarker), std::string::npos)
          << "sentinel bytes copied to " << entry.path();
    }
  }
}

}  // namespace
}  // namespace dravik::tests::hostile_walk

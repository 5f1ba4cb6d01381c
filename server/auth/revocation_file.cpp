/*
 * Turns the lasting part of the session state into JSON text and back. Writing sorts both lists
 * first, then fills objects that keep their keys in insertion order, which makes the text depend
 * on the state alone. Reading uses one small reader per object type, and a failed read comes back
 * from parse_revocations as a message.
 */
#include "server/auth/revocation_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace dravik::server::auth {
namespace {

namespace json = core::json;

json::Result<RevokedSession> read_session(const json::Node& node) {
  RevokedSession session;
  json::ObjectReader reader{"RevokedSession", node};
  reader.required("jti", session.jti);
  reader.required("username", session.username);
  reader.required("expiresAt", session.expires_at);
  return reader.finish(session);
}

json::Result<UserCutoff> read_cutoff(const json::Node& node) {
  UserCutoff entry;
  std::vector<std::string> kept;
  json::ObjectReader reader{"UserCutoff", node};
  reader.required("username", entry.username);
  reader.required("before", entry.cutoff.before);
  reader.defaulted("kept", kept);
  auto read = reader.finish(entry);
  // The ids are read as a list and enter the set here, so repeated ones collapse into one. They
  // are added to the result because finish has already been given the entry.
  if (read) read->cutoff.kept.insert(kept.begin(), kept.end());
  return read;
}

json::Result<Revocations> read_revocations(const json::Node& node) {
  Revocations revocations;
  json::ObjectReader reader{"Revocations", node};
  reader.defaulted("sessions", revocations.sessions, read_session);
  reader.defaulted("cutoffs", revocations.cutoffs, read_cutoff);
  return reader.finish(revocations);
}

}  // namespace

std::string revocations_text(Revocations revocations) {
  // The fields are declared in sort order: jti (or name) first.
  std::ranges::sort(revocations.sessions);
  std::ranges::sort(revocations.cutoffs);
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const RevokedSession& session : revocations.sessions) {
    // Every inner pair starts with a string, so nlohmann builds an object from these braces and
    // not an array of arrays.
    sessions.push_back({{"jti", session.jti}, {"username", session.username}, {"expiresAt", session.expires_at}});
  }
  nlohmann::ordered_json cutoffs = nlohmann::ordered_json::array();
  for (const UserCutoff& entry : revocations.cutoffs) {
    // The source is a std::set, so the ids come out in order without a sort here.
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const std::string& jti : entry.cutoff.kept) kept.push_back(jti);
    cutoffs.push_back({{"username", entry.username}, {"before", entry.cutoff.before}, {"kept", std::move(kept)}});
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["sessions"] = std::move(sessions);
  document["cutoffs"] = std::move(cutoffs);
  return json::to_compact(document);
}

std::expected<Revocations, std::string> parse_revocations(std::string_view text) {
  auto read = json::read_text(text, read_revocations);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace dravik::server::auth

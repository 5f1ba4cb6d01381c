#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/fs/temp_file.hpp"
#include "server/web/controllers/files/file_jail.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

// A part of an upload asked not to replace: received whole into a
// temporary file in the upload's folder, not yet under its name. The file is
// closed: an upload of many parts holds no descriptor for them, only their
// names and which files they are (TempFile::close), and the one descriptor
// of their folder they share (TempFolder).
struct HeldPart {
  std::string name;  // its name in the folder
  core::fs::TempFile file;
};

// Puts every held part under its name in `folder` without replacing
// anything: all of them, or none. Every name is looked up, and every part
// renamed and taken back, in `written_in`, the folder the parts were written
// in (`folder` names it in messages). Every name is checked first; a taken one
// (anything there, a link included) is 409 "{path} already exists." for the
// first such part, and nothing is renamed. A name taken between the check
// and its rename (another request) is still never replaced: the parts this
// call renamed in before are taken back, each only while it is still the
// file it put there, and the answer is that part's 409 (or the failure that
// stopped the renames). A part that cannot be taken back is named in the
// answer, which then ends "Written all the same: {paths}.". A temporary
// file whose name holds another file by now (the game server may write in
// its folder) or that is gone from its name is never put in place: that
// part's 409 undoes the others. The temporaries left are removed with
// `parts`. Blocking.
std::expected<void, ApiError> place_held_parts(const JailedPath& folder, const core::fs::TempFolder& written_in,
                                               std::vector<HeldPart>& parts);

}  // namespace dravik::server::web::controllers::files

/*
 * Pins the exact sentences that import errors show. Archive and I/O errors get a prefix around the
 * text of their cause, while the other kinds carry the caller's message unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "server/services/import/import_error.hpp"

namespace dravik::server::services {
namespace {

using core::archive::ArchiveError;

TEST(ImportError, ArchiveKindReadsArchiveErrorAroundTheArchiveSentence) {
  struct Case {
    ArchiveError error;
    std::string message;
  };
  // entry_tally takes the limit first and the count second, so (2, 3) reads as a tally of 3
  // against a maximum of 2. Swapping the two would still compile.
  const std::vector<Case> cases = {
      {ArchiveError::zip_slip("../evil.txt"), "Archive error: Zip slip directory traversal blocked: ../evil.txt"},
      {ArchiveError::entry_tally(2, 3), "Archive error: Archive file tally (3) exceeds maximum allowance of 2 entries"},
      {ArchiveError::malformed("Invalid ZIP archive format: no end record"),
       "Archive error: Corrupt or malformed archive format: Invalid ZIP archive format: no end record"},
      {ArchiveError::io("disk full"), "Archive error: Archive I/O fault: disk full"},
  };
  for (const auto& c : cases) {
    const auto error = ImportError::archive(c.error);
    EXPECT_EQ(error.kind, ImportError::Kind::Archive);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(ImportError, IoKindReadsIoErrorAroundTheSystemText) {
  const auto code = std::make_error_code(std::errc::no_space_on_device);
  // The system text is taken from the code itself, because its wording differs between platforms.
  // The comparison covers kind and message together.
  EXPECT_EQ(ImportError::io(code), (ImportError{ImportError::Kind::Io, "I/O error: " + code.message()}));
  EXPECT_EQ(ImportError::io(std::string("Permission denied")).message, "I/O error: Permission denied");
}

// These messages reach the user as they are, so a prefix added here would show up in each sentence
// built by a caller.
TEST(ImportError, MessageKindsCarryTheMessageItself) {
  EXPECT_EQ(ImportError::invalid_input("bad").message, "bad");
  EXPECT_EQ(ImportError::not_found("gone").kind, ImportError::Kind::NotFound);
  EXPECT_EQ(ImportError::conflict("Import x is being committed").message, "Import x is being committed");
}

}  // namespace
}  // namespace dravik::server::services

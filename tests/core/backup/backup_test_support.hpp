#pragma once

// The builders moved to the shared fixtures, where the restore tests use them too.
#include "tests/fixtures/backup_archives.hpp"

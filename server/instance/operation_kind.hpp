#pragma once

#include <string_view>

namespace dravik::server::instance {

// The long operations that hold an instance for their whole length. Clones
// of one source share the mark; every other kind holds it alone.
// world_generation: a headless engine runs in the instance's own server folder.
// crash_fix: a one-click fix changes the instance's mods, configuration or settings.
// deletion: the instance is being deleted; it stays listed while its server stops.
enum class OperationKind { clone, backup, restore, world_generation, crash_fix, deletion };

// "clone", "backup", "restore", "world generation", "crash fix", "deletion": the operation as the busy
// sentence names it.
std::string_view operation_name(OperationKind kind);
bool is_shared_operation(OperationKind kind);

}  // namespace dravik::server::instance

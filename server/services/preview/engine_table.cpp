#include "server/services/preview/engine_table.hpp"

namespace dravik::server::services::preview {

std::string_view describe(EngineRefusal) { return "not built"; }

struct EngineSlot::Entry {};
struct EngineTable::State {};

EngineSlot::~EngineSlot() = default;
void EngineSlot::attach_process(int, int) {}
void EngineSlot::detach_process() {}
bool EngineSlot::cancelled() const { return false; }

std::shared_ptr<EngineTable> EngineTable::create(std::size_t host_limit) {
  return std::shared_ptr<EngineTable>(new EngineTable(host_limit));
}
EngineTable::EngineTable(std::size_t) {}
std::expected<EngineSlot, EngineRefusal> EngineTable::claim(std::string_view) {
  return std::unexpected(EngineRefusal::shutting_down);
}
bool EngineTable::running(std::string_view) const { return false; }
void EngineTable::kill_all() {}

}  // namespace dravik::server::services::preview

#pragma once

#include <string_view>

namespace dravik::server::services::preview_session {

// The warm map engines: at most one running engine per instance, kept for
// the world map while it is looked at.
class PreviewSessionManager {
 public:
  virtual ~PreviewSessionManager() = default;

  // Ends the instance's warm session, if any, and kills its one-shot engine,
  // if any; returns once both processes are gone and the live
  // server.properties is restored. Blocks: call it on a worker thread.
  virtual void end_instance_engines(std::string_view instance_id) = 0;
};

}  // namespace dravik::server::services::preview_session

#pragma once

#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::files {

// Bodies of the file routes; members not named here are ignored.
struct SaveContentRequest {
  std::string path;
  std::string content;
};

struct CreateFileRequest {
  std::string path;
  std::optional<bool> is_dir;          // absent: a file
  std::optional<std::string> content;  // absent or null: empty
};

// The delete and sync-toggle bodies.
struct PathRequest {
  std::string path;
};

struct CopyMoveRequest {
  std::string from;
  std::string to;
  std::optional<bool> replace;  // absent or true: what is at `to` is replaced; false: 409 instead
};

core::json::Result<SaveContentRequest> read_save_content_request(const core::json::Node& node);
core::json::Result<CreateFileRequest> read_create_request(const core::json::Node& node);
core::json::Result<PathRequest> read_delete_request(const core::json::Node& node);
core::json::Result<PathRequest> read_sync_toggle_request(const core::json::Node& node);
core::json::Result<CopyMoveRequest> read_copy_move_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::files

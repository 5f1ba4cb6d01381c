#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_ports.hpp"

namespace dravik::server::instance {

using InstanceMap = std::map<std::string, core::model::InstanceConfig, std::less<>>;

// The start-up scan of the instances folder. Every folder holding an
// instance.json is read first; a record that cannot be read, whose id is not
// a valid instance id, differs from its folder's name or was already loaded
// is skipped with a warning naming the folder (a missing id is the folder's
// name). Then ports are repaired over all records at once (repair_ports) and
// each repaired record is saved; a record whose save fails is skipped. Never
// fails: an unreadable folder gives no records.
InstanceMap scan_instances(const std::filesystem::path& instances_dir, const PanelPorts& panel);

}  // namespace dravik::server::instance

// The check of devices and tags against each other: unique ids and names, and the device of each tag.
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kd::project {

void check_tag_devices(const ProjectModel& model, Diagnostics& diagnostics) {
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::size_t> device_names;
  for (const Device& device : model.devices) {
    if (!ids.insert(device.id).second) diagnostics.error(fmt::format("comm.devices.{}", device.id), "Duplicate id");
    ++device_names[ascii_lower(device.name)];
  }
  for (const Device& device : model.devices) {
    if (device_names[ascii_lower(device.name)] > 1) {
      diagnostics.error(fmt::format("comm.devices.{}.name", device.id),
                        fmt::format("Device name \"{}\" is used more than once", device.name));
    }
  }
  std::unordered_map<std::string, std::size_t> tag_names;
  for (const Tag& tag : model.tags) {
    if (!ids.insert(tag.id).second) diagnostics.error(fmt::format("comm.tags.{}", tag.id), "Duplicate id");
    ++tag_names[ascii_lower(tag.name)];
    if (tag.deviceId) {
      const bool found = std::any_of(model.devices.begin(), model.devices.end(),
                                     [&](const Device& d) { return d.id == *tag.deviceId; });
      if (!found) {
        diagnostics.error(fmt::format("comm.tags.{}.deviceId", tag.id), "Tag refers to a device that does not exist");
      }
    }
  }
  for (const Tag& tag : model.tags) {
    if (tag_names[ascii_lower(tag.name)] > 1) {
      diagnostics.error(fmt::format("comm.tags.{}.name", tag.id),
                        fmt::format("Tag name \"{}\" is used more than once", tag.name));
    }
  }
}

}  // namespace kd::project

// The check of devices and tags against each other: unique ids and names, and the device of each tag.
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kd::project {

namespace {

// The lower-cased names of a list, each lowered once, and how often each lowered name occurs. The counts are
// keyed by views into `lowered`, which is sized before the first view is taken.
struct NameCounts {
  std::vector<std::string> lowered;
  std::unordered_map<std::string_view, std::size_t> counts;

  explicit NameCounts(std::size_t size) {
    lowered.reserve(size);
    counts.reserve(size);
  }
  void add(std::string_view name) { ++counts[lowered.emplace_back(ascii_lower(name))]; }
  bool repeated(std::size_t index) const { return counts.find(lowered[index])->second > 1; }
};

}  // namespace

void check_tag_devices(const ProjectModel& model, Diagnostics& diagnostics) {
  // Views into the model, which outlives this check.
  std::unordered_set<std::string_view> ids;
  ids.reserve(model.devices.size() + model.tags.size());
  std::unordered_set<std::string_view> device_ids;
  device_ids.reserve(model.devices.size());
  NameCounts device_names(model.devices.size());
  for (const Device& device : model.devices) {
    if (!ids.insert(device.id).second) diagnostics.error(fmt::format("comm.devices.{}", device.id), "Duplicate id");
    device_ids.insert(device.id);
    device_names.add(device.name);
  }
  for (std::size_t i = 0; i < model.devices.size(); ++i) {
    const Device& device = model.devices[i];
    if (device_names.repeated(i)) {
      diagnostics.error(fmt::format("comm.devices.{}.name", device.id),
                        fmt::format("Device name \"{}\" is used more than once", device.name));
    }
  }
  NameCounts tag_names(model.tags.size());
  for (const Tag& tag : model.tags) {
    if (!ids.insert(tag.id).second) diagnostics.error(fmt::format("comm.tags.{}", tag.id), "Duplicate id");
    tag_names.add(tag.name);
    if (tag.deviceId && !device_ids.contains(*tag.deviceId)) {
      diagnostics.error(fmt::format("comm.tags.{}.deviceId", tag.id), "Tag refers to a device that does not exist");
    }
  }
  for (std::size_t i = 0; i < model.tags.size(); ++i) {
    const Tag& tag = model.tags[i];
    if (tag_names.repeated(i)) {
      diagnostics.error(fmt::format("comm.tags.{}.name", tag.id),
                        fmt::format("Tag name \"{}\" is used more than once", tag.name));
    }
  }
}

}  // namespace kd::project

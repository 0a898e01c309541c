// Device groups, devices and tags: the communication part of the project model.
#pragma once

#include "kd/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::project {

// One row of `comm_device_groups`; its name and data are checked but not kept.
struct DeviceGroup {
  std::string id;                       // "dg_" and a ULID
  std::optional<std::string> parentId;  // "dg_" and a ULID; not looked up
  std::int32_t sortOrder = 0;
};

// One row of `comm_devices`: a communication partner of the Runtime.
struct Device {
  std::string id;        // "dv_" and a ULID
  std::string name;      // identifier
  std::string protocol;  // open set of protocol names
  std::int32_t sortOrder = 0;
  bool enabled = false;
  std::string description;
  json::Value props;                   // an object: the protocol's settings as parsed
  std::optional<std::string> groupId;  // "dg_" and a ULID; not looked up
};

// The scaling of a tag's raw value to engineering units.
struct TagScaling {
  std::string type = "linear";
  double rawMin = 0;
  double rawMax = 100;
  double engMin = 0;
  double engMax = 100;
  bool enabled = false;
  bool clamp = false;
};

// One row of `comm_tags`: a data point of a device, or internal to the Runtime.
struct Tag {
  std::string id;                       // "tg_" and a ULID
  std::optional<std::string> deviceId;  // "dv_" and a ULID; none for an internal tag
  std::optional<std::string> folderId;  // "fd_" and a ULID; not looked up
  std::string name;                     // identifier, unique over the project
  std::string dataType;
  std::string address;
  bool writable = false;  // access "readWrite"
  std::string description;
  std::int32_t sortOrder = 0;
  json::Value props;  // an object as parsed
  bool enabled = false;
  TagScaling scaling;
};

}  // namespace kd::project

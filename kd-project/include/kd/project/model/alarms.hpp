// Alarm classes, alarm groups and alarms of the project model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::project {

struct AlarmClass {
  std::string id;    // "ac_" and a ULID
  std::string name;  // display name
  bool ackRequired = true;
};

struct AlarmGroup {
  std::string id;                       // "ag_" and a ULID
  std::string name;                     // display name
  std::optional<std::string> parentId;  // "ag_" and a ULID; not looked up, so it may name nothing
};

enum class AlarmKind { digital, analog };

// An alarm watching a tag or a system value of the Runtime.
struct Alarm {
  std::string id;    // "al_" and a ULID
  std::string name;  // identifier, unique among the alarms (ASCII case ignored)
  bool enabled = false;
  std::string classId;           // "ac_" and a ULID; not looked up
  std::uint32_t priority = 500;  // 1 to 1000
  AlarmKind kind = AlarmKind::digital;
  std::optional<std::string> tagId;      // "tg_" and a ULID; not looked up
  std::optional<std::string> systemTag;  // "@" and a name
  bool reverse = false;
  std::string condition;      // one line, at most 2048 UTF-16 code units
  std::uint64_t onDelay = 0;  // ms, at most one hour
  std::uint64_t offDelay = 0;
  std::optional<bool> ackRequired;     // none: as the class says
  std::string message;                 // one line, at most 1024 UTF-16 code units
  std::string extraMessage;            // at most 4096 characters, line breaks and tabs allowed
  std::optional<std::string> groupId;  // a group of the model, or none
};

struct ProjectAlarms {
  std::vector<AlarmClass> classes;
  std::vector<AlarmGroup> groups;
  std::vector<Alarm> alarms;
};

}  // namespace kd::project

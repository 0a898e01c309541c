// Reports of the project model: their permission, parameters and data sets.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/data_tables.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::project {

enum class ReportDataSetKind : std::uint8_t {
  query = 0,
  trendHistory = 1,
  alarmHistory = 2,
  alarmStats = 3,
  annotations = 4,
  userLog = 5,
  notificationLog = 6,
};

// One argument of a data set: a report parameter by name, or a literal value.
struct ReportArg {
  std::string name;        // identifier
  bool fromValue = false;  // false: text names a report parameter; true: text is the value itself
  std::string text;        // a parameter name, or a value of at most 1,024 characters
};

// Where a report's data comes from. The kind does not constrain the other members.
struct ReportDataSet {
  std::string name;  // identifier
  ReportDataSetKind kind = ReportDataSetKind::query;
  std::optional<std::string> queryId;        // "dq_" and a ULID
  std::vector<std::string> trends;           // at most 32 trend names
  std::vector<ReportArg> args;               // at most 64, in the byte order of their names
  bool annotations = false;
  std::vector<std::string> annotationTypes;  // at most 64 annotation type names
};

struct Report {
  std::string id;    // "rp_" and a ULID
  std::string name;  // display name, unique among reports ignoring case
  std::optional<std::string> permissionId;  // "perm_" and a ULID
  std::vector<QueryParam> params;           // at most 64
  std::vector<ReportDataSet> dataSets;      // at most 32
};

// One element of a report's "dataSets" list, or nothing when a member breaks its rule.
std::optional<ReportDataSet> parse_report_data_set(const json::Value& value);

}  // namespace kd::project

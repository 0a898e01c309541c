// Data sources, their queries and data tables of the project model.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/data_tables.hpp"
#include "kd/project/model/protected_secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

// The only source whose data tables the Runtime synchronizes: the project's own database.
inline constexpr std::string_view project_database_source_id = "ds_00000000000000000000000001";

struct DataSource {
  std::string id;    // "ds_" and a ULID
  std::string name;  // display name
  std::string kind;  // 1 to 64 ASCII letters, digits and "_"; read by the Runtime
  bool enabled = false;
  json::Value props;  // an object; read by the Runtime
  // The protected secret of the source, carried as stored.
  std::optional<ProtectedSecret> secret;
};

enum class QueryResultType : std::uint8_t { rows, value, execute };

struct DataSourceQuery {
  std::string id;        // "dq_" and a ULID
  std::string sourceId;  // "ds_" and a ULID; the source may be absent or dropped
  std::string name;      // identifier, unique ignoring ASCII case
  bool enabled = false;
  QueryResultType resultType = QueryResultType::rows;
  std::string sqlText;                // at most 65,536 characters, may be empty
  std::optional<json::Value> request;  // any JSON value; none for SQL NULL
  std::vector<QueryParam> params;      // at most 32
  bool allowScreens = false;
  std::optional<std::string> permissionId;  // "perm_" and a ULID
  std::uint32_t maxRows = 0;                // 0 to 1,000,000
};

struct ProjectDataSources {
  std::vector<DataSource> sources;
  std::vector<DataSourceQuery> queries;
  std::vector<DataTableDef> tables;  // tables of project_database_source_id only
};

}  // namespace kd::project

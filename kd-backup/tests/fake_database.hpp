// Test database: a scripted server behind the backup's database interface that logs every statement and
// answers the lookups, the definitions and the copies from tables set up by the test.
#pragma once

#include "kd/backup/backup_database.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kd::backup::testing {

struct FakeTable {
  char relkind = 'r';
  std::vector<std::string> columns;
};

struct FakeDatabase {
  std::map<std::string, FakeTable> tables;
  std::vector<DbRow> definitions;  // rows of the definitions query
  bool timescale = false;
  std::map<std::string, std::vector<std::string>> copies;  // COPY statement -> chunks
};

class FakeServer final : public BackupDbConnector {
 public:
  bool reachable = true;
  bool restore_running = false;
  std::map<std::string, FakeDatabase> databases{{"postgres", {}}};
  std::vector<std::string> log;                    // "<database>: <statement>" and its parameters
  std::map<std::string, std::string> failing;      // statement -> the client's error text
  std::function<void(const std::string& chunk)> on_chunk;  // called before a chunk is handed out

  awaitable<Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>> connect(DbTarget target,
                                                                                std::string database) override;
};

}  // namespace kd::backup::testing

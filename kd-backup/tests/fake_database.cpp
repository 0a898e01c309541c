// The scripted test server.
#include "fake_database.hpp"

namespace kd::backup::testing {

namespace {

// Plays the database server for the backup tests. FakeServer::connect hands out sessions that
// share the server's databases, log and failure list, so a test can change the script between or
// during calls. Each statement is logged first, then looked up among the scripted failures, and
// only then answered; the log therefore also shows the statement that failed. This helper strips
// the outer quotes of an identifier and turns each doubled quote into one: "a""b" gives a"b.
std::string unquote_identifier(const std::string& quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == '"') ++i;
  }
  return out;
}

class FakeSession final : public BackupDbSession {
 public:
  FakeSession(FakeServer& server, std::string database) : server_(server), name_(std::move(database)) {}

  awaitable<Result<void, ErrorText>> execute(std::string sql) override {
    if (auto failure = record(sql, {})) co_return *failure;
    co_return Result<void, ErrorText>{};
  }

  awaitable<Result<std::vector<DbRow>, ErrorText>> query(std::string sql, std::vector<std::string> params) override {
    if (auto failure = record(sql, params)) co_return *failure;
    FakeDatabase& db = server_.databases[name_];
    std::vector<DbRow> rows;
    // Booleans travel as the text t or f, the way PostgreSQL prints them.
    const auto flag = [](bool b) { return DbRow{std::string(b ? "t" : "f")}; };
    if (sql.find("pg_try_advisory_lock") != std::string::npos) {
      rows.push_back(flag(!server_.restore_running));
    } else if (sql.find("to_regclass") != std::string::npos) {
      auto it = db.tables.find(unquote_identifier(params.at(0)));
      rows.push_back(flag(it != db.tables.end() && (it->second.relkind == 'r' || it->second.relkind == 'p')));
    } else if (sql.find("pg_extension") != std::string::npos) {
      if (db.timescale) rows.push_back(DbRow{std::string("1")});
    } else if (sql.find("FROM kvd_schema_tables ORDER BY") != std::string::npos) {
      rows = db.definitions;
    } else if (sql.find("information_schema.columns") != std::string::npos) {
      // The catalogue view compares plain names, so the parameter is used as it is; to_regclass
      // above takes a quoted identifier.
      for (const std::string& c : db.tables[params.at(0)].columns) rows.push_back(DbRow{c});
    } else {
      co_return ErrorText::of("fake: unknown query " + sql);
    }
    co_return rows;
  }

  awaitable<Result<void, ErrorText>> copy_out(std::string sql, CopySink sink) override {
    if (auto failure = record(sql, {})) co_return *failure;
    FakeDatabase& db = server_.databases[name_];
    auto it = db.copies.find(sql);
    if (it == db.copies.end()) co_return ErrorText::of("fake: unknown copy " + sql);
    for (const std::string& chunk : it->second) {
      // Called before the sink, so a test can set its cancel flag while a chunk is on its way.
      if (server_.on_chunk) server_.on_chunk(chunk);
      if (!sink(chunk)) co_return ErrorText::of("fake: the copy was stopped");
    }
    co_return Result<void, ErrorText>{};
  }

 private:
  std::optional<ErrorText> record(const std::string& sql, const std::vector<std::string>& params) {
    std::string line = name_ + ": " + sql;
    for (const std::string& p : params) line += " [" + p + "]";
    server_.log.push_back(line);
    // The key is the statement without its parameters, unlike the logged line, which has them
    // appended in brackets.
    if (auto it = server_.failing.find(sql); it != server_.failing.end()) return ErrorText::of(it->second);
    return std::nullopt;
  }

  // Only a reference is kept, so the server must outlive the sessions it hands out.
  FakeServer& server_;
  std::string name_;
};

}  // namespace

awaitable<Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>> FakeServer::connect(DbTarget, std::string database) {
  log.push_back("connect " + database);
  // The flag is false here and true for a missing database, which lets the caller skip one and
  // report the other.
  if (!reachable) co_return DbConnectFailure{false, "Kelvando Database server is unreachable (connection refused)"};
  if (!databases.count(database)) co_return DbConnectFailure{true, "Kelvando Database error 3D000: no such database"};
  co_return std::unique_ptr<BackupDbSession>(new FakeSession(*this, database));
}

}  // namespace kd::backup::testing

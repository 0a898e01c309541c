// Sessions of the backup on the database client; every error becomes the client error's display text.
#include "kd/backup/database_connector.hpp"

#include "kd/db/admin_password.hpp"
#include "kd/db/client.hpp"

namespace kd::backup {

namespace {

// Puts the backup's session interface on top of the database client. The connector keeps the login
// and opens a new session for each connect, so one backup can hold several at once. ClientSession
// passes statements on and turns client errors into display text, so code above it never sees the
// client's own error type.
ErrorText client_error_text(const db::ClientError& e) { return ErrorText::of(db::map_postgres_error(e).text()); }

// Owns its client, so what a session holds, such as an advisory lock or an open transaction, lasts
// no longer than the connection.
class ClientSession final : public BackupDbSession {
 public:
  explicit ClientSession(db::Client client) : client_(std::move(client)) {}

  awaitable<Result<void, ErrorText>> execute(std::string sql) override {
    auto r = co_await client_.simple_query(std::move(sql));
    if (!r) co_return client_error_text(r.error());
    co_return Result<void, ErrorText>{};
  }

  awaitable<Result<std::vector<DbRow>, ErrorText>> query(std::string sql, std::vector<std::string> params) override {
    // The client takes optional values, where an empty one can stand for NULL. Parameters given
    // here are plain strings, so a NULL cannot be passed this way.
    std::vector<std::optional<std::string>> values(std::make_move_iterator(params.begin()),
                                                   std::make_move_iterator(params.end()));
    auto r = co_await client_.query(std::move(sql), std::move(values));
    if (!r) co_return client_error_text(r.error());
    co_return std::move(r->rows);
  }

  awaitable<Result<void, ErrorText>> copy_out(std::string sql, CopySink sink) override {
    auto r = co_await client_.copy_out(std::move(sql), std::move(sink));
    if (!r) co_return client_error_text(r.error());
    co_return Result<void, ErrorText>{};
  }

 private:
  db::Client client_;
};

}  // namespace

KelvandoDatabaseConnector::KelvandoDatabaseConnector(std::string user, SecretText password)
    : user_(std::move(user)), password_(std::move(password)) {}

awaitable<Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>> KelvandoDatabaseConnector::connect(
    DbTarget target, std::string database) {
  db::DbEndpoint endpoint{std::move(target.host), target.port, target.timeout};
  // The login needs the password as an ordinary string, so a plain copy exists while connecting.
  db::DbLogin login{user_, std::string(password_.view())};
  auto client = co_await db::connect_database(endpoint, login, database);
  SecretText wiped(std::move(login.password));  // the copy the login needed goes away wiped
  // A missing database keeps its own flag, because begin_snapshot_transaction accepts that case
  // and treats other failures as errors.
  if (!client) co_return DbConnectFailure{client.error().no_database, client.error().db.text()};
  co_return std::unique_ptr<BackupDbSession>(std::make_unique<ClientSession>(std::move(*client)));
}

// Builds the password once; the connector then keeps it as SecretText. A failure here is reported
// before a connection is tried.
Result<KelvandoDatabaseConnector, BackupError> administrator_connector() {
  auto password = db::build_admin_password(false);
  if (!password) return BackupError::database(password.error().text());
  return KelvandoDatabaseConnector(std::string(db::admin_role), SecretText(std::move(*password)));
}

}  // namespace kd::backup

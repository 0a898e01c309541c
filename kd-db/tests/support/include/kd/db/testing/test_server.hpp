// A real PostgreSQL 15 server for tests: a fresh cluster in a temporary folder, listening on a free loopback
// port, started by the test and removed with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kd::db::testing {

// How a role logs in: the pg_hba.conf method of its line.
enum class AuthMethod { scram_sha_256, md5, password, trust };

// A login role made at start-up (LOGIN, not a superuser); an md5 role's password is stored as MD5.
struct TestRole {
  std::string name;
  std::string password;
  AuthMethod method = AuthMethod::scram_sha_256;
};

struct TestServerOptions {
  // The PostgreSQL programs (initdb, postgres) used; the server finds its lib and share folders from them.
  std::filesystem::path bin_dir = "/usr/lib/postgresql/15/bin";
  // Roles besides the superuser.
  std::vector<TestRole> roles;
  // Extra lines for postgresql.conf ("shared_preload_libraries = 'timescaledb'").
  std::vector<std::string> settings;
};

class TestServer {
 public:
  // Makes the cluster (as an unprivileged user when the tests run as root: PostgreSQL refuses root) and
  // starts it on 127.0.0.1; nullptr and a reason in `error` when that fails.
  static std::unique_ptr<TestServer> start(const TestServerOptions& options, std::string& error);
  // Stops the server (fast shut-down) and deletes its folder.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // The superuser, which logs in with SCRAM-SHA-256.
  const std::string& superuser() const { return superuser_; }
  const std::string& superuser_password() const { return superuser_password_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs SQL (one or more statements) as the superuser in a database; an empty text on success, else the
  // server's message.
  std::string run_sql(const std::string& sql, const std::string& database = "postgres") const;
  // The first column of the first row of a query as text, or "" (error in `error` when given).
  std::string query_value(const std::string& sql, const std::string& database = "postgres",
                          std::string* error = nullptr) const;

 private:
  TestServer() = default;

  std::filesystem::path root_;  // the temporary folder holding everything
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  int server_pid_ = -1;
  std::string superuser_ = "kd_test_admin";
  std::string superuser_password_;
};

}  // namespace kd::db::testing

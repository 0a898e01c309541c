// The PostgreSQL test server: initdb into a temporary folder, a free loopback port, roles, start and stop.
#include "kd/db/testing/test_server.hpp"

#include "kd/core/testing/test_port.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace kd::db::testing {

namespace {

constexpr uid_t unprivileged_id = 65534;  // nobody / nogroup
constexpr int start_attempts = 5;
constexpr auto ready_wait = std::chrono::seconds(60);

// 16 divides the range of random_device evenly, so no digit is favoured; 24 digits carry 96 bits.
std::string random_hex(std::size_t n) {
  std::random_device rd;
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}


bool write_text(const std::filesystem::path& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as "", so an error built from the log then ends after its
// prefix.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a program as the unprivileged user when we are root, output appended to `log`; its pid or -1.
pid_t spawn(std::vector<std::string> args, const std::filesystem::path& log) {
  // The pointers refer to the strings in `args`, which this call owns. Everything that allocates
  // is done before the fork, because in the child of a threaded process another thread's lock on
  // the allocator may never be released.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = log.string();
  char lc_all[] = "LC_ALL=C";
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {lc_all, path_env, nullptr};
  bool drop = ::geteuid() == 0;
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // O_APPEND lets initdb and every start attempt share one log. O_CLOEXEC closes these two
  // descriptors at execve, while the copies dup2 makes on 0, 1 and 2 stay open.
  int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
  // The order matters: setgroups and setgid need root, so setuid comes last.
  if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0)) {
    ::_exit(126);
  }
  ::setsid();
  ::execve(argv[0], argv.data(), envp);
  ::_exit(127);
}

// Blocks until the child ends. A child killed by a signal gives 128 plus its number (SIGKILL, 9,
// gives 137); -1 means the wait itself failed.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string hba_method(AuthMethod method) {
  switch (method) {
    case AuthMethod::scram_sha_256: return "scram-sha-256";
    case AuthMethod::md5: return "md5";
    case AuthMethod::password: return "password";
    case AuthMethod::trust: return "trust";
  }
  // Reached only by a value outside the enum; the line then refuses the login.
  return "reject";
}

// Doubles single quotes: it's becomes 'it''s'. Backslashes stay as they are, which fits
// PostgreSQL's default standard_conforming_strings = on.
std::string quote_literal(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

std::string quote_ident(const std::string& s) {
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Keys and values pair up by index, and both arrays end in nullptr. The caller must check PQstatus
// and call PQfinish even when the connection failed.
PGconn* admin_connection(const TestServer& server, const std::string& database) {
  std::string port = std::to_string(server.port());
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "gssencmode", nullptr};
  const char* values[] = {"127.0.0.1",
                          port.c_str(),
                          server.superuser().c_str(),
                          server.superuser_password().c_str(),
                          database.c_str(),
                          "disable",
                          "disable",
                          nullptr};
  return PQconnectdbParams(keys, values, 0);
}

}  // namespace

std::unique_ptr<TestServer> TestServer::start(const TestServerOptions& options, std::string& error) {
  // The constructor is private, which rules out make_unique. From here each early return destroys
  // `server`, and its destructor stops a running server and deletes the folder, so log text has to
  // be read into `error` before returning.
  std::unique_ptr<TestServer> server(new TestServer());
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards. An empty
  // TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kd-pg-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "mkdtemp failed";
    return nullptr;
  }
  server->root_ = pattern;
  server->data_dir_ = server->root_ / "data";
  // mkdtemp makes the folder with mode 0700, so without the new owner the unprivileged initdb and
  // postgres could not enter it.
  if (::geteuid() == 0 && ::chown(pattern.c_str(), unprivileged_id, unprivileged_id) != 0) {
    error = "cannot hand the test folder to the unprivileged user";
    return nullptr;
  }
  server->superuser_password_ = random_hex(24);
  auto pwfile = server->root_ / "pw.txt";
  auto log = server->root_ / "server.log";
  // Under root this file belongs to root while initdb reads it as the unprivileged user, hence the
  // read bit for others.
  if (!write_text(pwfile, server->superuser_password_) || ::chmod(pwfile.c_str(), 0644) != 0) {
    error = "cannot write the password file";
    return nullptr;
  }
  pid_t initdb = spawn({(options.bin_dir / "initdb").string(), "-D", server->data_dir_.string(), "-U",
                        server->superuser_, "--pwfile", pwfile.string(), "-A", "scram-sha-256", "-E", "UTF8",
                        "--no-locale", "--no-sync"},
                       log);
  int initdb_exit = initdb < 0 ? -1 : wait_exit(initdb);
  std::filesystem::remove(pwfile);
  if (initdb_exit != 0) {
    error = "initdb failed: " + read_text(log);
    return nullptr;
  }

  // PostgreSQL uses the first line that matches, so the role lines must stand before the general
  // one. The superuser has no line of its own and falls through to SCRAM.
  std::string hba;
  for (const auto& role : options.roles) {
    hba += "host all " + role.name + " 127.0.0.1/32 " + hba_method(role.method) + "\n";
  }
  hba += "host all all 127.0.0.1/32 scram-sha-256\n";
  if (!write_text(server->data_dir_ / "pg_hba.conf", hba)) {
    error = "cannot write pg_hba.conf";
    return nullptr;
  }
  // Appended to the file initdb wrote. The last entry for a name wins, so these lines override
  // initdb's and options.settings override these.
  std::string conf = "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = ''\nfsync = off\n";
  for (const auto& line : options.settings) conf += line + "\n";
  if (!write_text(server->data_dir_ / "postgresql.conf", conf, true)) {
    error = "cannot write postgresql.conf";
    return nullptr;
  }

  // The port is only free when asked for; another process can take it before postgres binds it, so
  // each attempt asks for a new one. The command-line port overrides postgresql.conf, which needs
  // no rewrite.
  for (int attempt = 0; attempt < start_attempts && server->server_pid_ < 0; ++attempt) {
    server->port_ = kd::core::testing::free_port();
    pid_t pid = spawn({(options.bin_dir / "postgres").string(), "-D", server->data_dir_.string(), "-c",
                       "port=" + std::to_string(server->port_)},
                      log);
    if (pid < 0) break;
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server->port_) + " connect_timeout=2";
    auto deadline = std::chrono::steady_clock::now() + ready_wait;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Notices a server that gave up at once, instead of pinging for the full minute. This also
      // reaps the process, so its pid must not be signalled or waited for again; `exited` records
      // that.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (PQping(conninfo.c_str()) == PQPING_OK) {
        server->server_pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running but not ready in time: it must be gone before the next attempt uses the same
    // data folder.
    if (!exited && server->server_pid_ < 0) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    }
  }
  if (server->server_pid_ < 0) {
    error = "the server did not start: " + read_text(log);
    return nullptr;
  }

  std::string sql;
  // CREATE ROLE hashes the password according to the session's password_encryption, so it is set
  // anew before each role. An empty password leaves the role without one. The statements go out as
  // one string and run as one transaction: if one fails, no role is made.
  for (const auto& role : options.roles) {
    sql += "SET password_encryption = " +
           std::string(role.method == AuthMethod::md5 ? "'md5'" : "'scram-sha-256'") + "; CREATE ROLE " +
           quote_ident(role.name) + " LOGIN" +
           (role.password.empty() ? std::string() : " PASSWORD " + quote_literal(role.password)) + ";";
  }
  if (!sql.empty()) {
    std::string failed = server->run_sql(sql);
    if (!failed.empty()) {
      error = "cannot create the roles: " + failed;
      return nullptr;
    }
  }
  return server;
}

TestServer::~TestServer() {
  // -1 means no server was started; passing it to kill would signal every process we may signal.
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGINT);  // fast shut-down
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(server_pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(server_pid_, SIGKILL);
        ::waitpid(server_pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The folder goes only after the server has ended, as it writes there until then. The error_code
  // overload keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string TestServer::run_sql(const std::string& sql, const std::string& database) const {
  PGconn* conn = admin_connection(*this, database);
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    // With several statements PQexec stops at the first that fails and returns the last result, so
    // checking one result is enough.
    PGresult* res = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) error = PQresultErrorMessage(res);
    PQclear(res);
  }
  PQfinish(conn);
  // libpq ends its messages with a newline.
  if (!error.empty() && error.back() == '\n') error.pop_back();
  return error;
}

std::string TestServer::query_value(const std::string& sql, const std::string& database, std::string* error) const {
  PGconn* conn = admin_connection(*this, database);
  std::string value, failed;
  if (PQstatus(conn) != CONNECTION_OK) {
    failed = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      failed = PQresultErrorMessage(res);
    } else if (PQntuples(res) > 0 && PQnfields(res) > 0) {
      // Copied into `value` before PQclear frees the result. An SQL NULL also reads as "", like a
      // query without rows.
      value = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
  }
  PQfinish(conn);
  // Written on success too, which clears an older message in the caller's string.
  if (error) *error = failed;
  return value;
}

}  // namespace kd::db::testing

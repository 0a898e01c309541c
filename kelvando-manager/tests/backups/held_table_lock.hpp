// A backup made slow on purpose: a project's system database with a users table of one row, and that table
// locked by another session, so that a backup's copy of it waits on the server until the test lets it go.
#pragma once

#include "kd/db/testing/test_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kd::manager::testing {

// The system database of the project `uuid`, with the users table the backup copies and one row in it;
// the administrator reads as the Database sets it up. Empty on success, else the server's message.
inline std::string make_system_database(const db::testing::TestServer& server, const std::string& uuid) {
  std::string failed = server.run_sql(fmt::format("CREATE DATABASE \"{}\"", uuid));
  if (failed.empty()) failed = server.run_sql("GRANT pg_read_all_data TO kelvando_admin");
  if (failed.empty()) {
    failed = server.run_sql(
        "CREATE TABLE kvd_users (id bigint, user_name text, password_hash text, name text, surname text,"
        " email text, description text, enabled boolean, must_change_password boolean,"
        " password_changed_at timestamptz, failed_logins int, locked_until timestamptz, extra jsonb,"
        " created_at timestamptz, last_login_at timestamptz, updated_at timestamptz);"
        "INSERT INTO kvd_users (id, user_name, enabled) VALUES (1, 'admin', true);",
        uuid);
  }
  return failed;
}

class HeldTableLock {
 public:
  // Locks the users table of the database from a session of its own; `held()` tells when it has the lock.
  HeldTableLock(const db::testing::TestServer& server, std::string database) : server_(server), database_(std::move(database)) {
    holder_ = std::thread([this] {
      (void)server_.run_sql(std::string("BEGIN; LOCK TABLE kvd_users IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(") +
                                std::string(sleep_seconds) + ")",
                            database_);
      ended_ = true;
    });
  }
  ~HeldTableLock() { release(); }
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;

  bool held() const {
    return server_.query_value("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                               "WHERE c.relname = 'kvd_users' AND l.mode = 'AccessExclusiveLock' AND l.granted",
                               database_) == "1";
  }
  // Whether a session of the Database's administrator (a backup) waits for a lock.
  bool backup_waits() const {
    return server_.query_value("SELECT count(*) FROM pg_stat_activity WHERE usename = 'kelvando_admin' "
                               "AND wait_event_type = 'Lock'") != "0";
  }
  // Ends the holder's sleep, and with it its transaction and the lock.
  void release() {
    if (!holder_.joinable()) return;
    const std::string cancel = std::string("SELECT count(pg_cancel_backend(pid)) FROM pg_stat_activity WHERE query LIKE "
                                           "'%pg_sleep(") + std::string(sleep_seconds) + ")%' AND pid <> pg_backend_pid()";
    while (!ended_ && server_.query_value(cancel) == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its sleep has not begun yet
    }
    holder_.join();
  }

 private:
  static constexpr std::string_view sleep_seconds = "300";  // the most a failed test leaves it held
  const db::testing::TestServer& server_;
  std::string database_;
  std::atomic<bool> ended_{false};
  std::thread holder_;
};

}  // namespace kd::manager::testing

// One logged-in libpq connection in non-blocking mode, its socket on the executor and its relay.
#pragma once

#include "kd/async.hpp"
#include "kd/db/db_error.hpp"
#include "kd/result.hpp"
#include "libpq_library.hpp"
#include "login_relay.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>

namespace kd::db {

class Connection {
 public:
  // Takes a PGconn whose login has finished (or is under way: the connect drives it with wait()).
  Connection(PGconn* pg, std::shared_ptr<LoginRelay> relay, asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* pg() const { return pg_; }
  LoginRelay& relay() { return *relay_; }
  bool is_open() const { return pg_ != nullptr; }
  void close();

  // Waits until libpq's socket is readable or writable; false when the wait could not be made.
  awaitable<bool> wait(bool for_write);
  // Sends what libpq has queued.
  awaitable<Result<void, ClientError>> flush();
  // Waits until a whole result is there (PQisBusy false).
  awaitable<Result<void, ClientError>> wait_result();

  // The client's error now: libpq's text, the relay's I/O cause, and the server error of `result`.
  ClientError error(const PGresult* result = nullptr) const;

 private:
  PGconn* pg_;
  std::shared_ptr<LoginRelay> relay_;
  asio::posix::stream_descriptor socket_;
  int watched_fd_ = -1;  // libpq's socket that socket_ holds a duplicate of
};

// libpq's message without its final line break.
std::string libpq_message(const PGconn* pg);

}  // namespace kd::db

// The relay between libpq and the database server: libpq connects to a Unix socket in a private folder,
// the relay holds the TCP connection, vets every server message of the login with the AuthWatcher before
// libpq sees it, and after the login moves the bytes both ways with splice(2). It is the connection's
// driver task.
#pragma once

#include "kd/async.hpp"
#include "kd/db/auth_watcher.hpp"
#include "kd/db/db_error.hpp"
#include "kd/result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kd::db {

class LoginRelay : public std::enable_shared_from_this<LoginRelay> {
 public:
  // Takes the connected server socket and listens in a new private folder for libpq.
  static Result<std::shared_ptr<LoginRelay>, IoError> open(asio::ip::tcp::socket server, std::uint16_t port,
                                                           std::string application);
  ~LoginRelay();

  // The folder libpq is pointed at (its "host"); the socket in it is named for `port`.
  const std::filesystem::path& folder() const { return folder_; }
  // Starts the driver task on the server socket's executor.
  void spawn();
  // Closes both ends at once; pending reads and writes end.
  void close();
  // The login has been seen through (ReadyForQuery passed); set before libpq can see it.
  bool logged_in() const { return logged_in_; }
  // The client side is closing the session on purpose: the end that follows is a normal one.
  void note_client_close() { client_ended_ = true; }

  // What the relay saw, for the connect's verdict and the errors of later requests.
  const std::optional<IoCause>& failure() const { return failure_; }
  const std::optional<ServerError>& first_error() const { return first_error_; }

 private:
  LoginRelay(asio::ip::tcp::socket server, std::string application);
  awaitable<void> run(std::shared_ptr<LoginRelay> self);
  awaitable<void> upstream();
  awaitable<void> downstream();
  // Moves the server's login messages through the watcher; true when the login is over and splice may take
  // over.
  awaitable<bool> relay_login();
  // Frames one chunk of login messages: keeps the first error's code and message, notes ReadyForQuery.
  void track_login(std::span<const unsigned char> bytes);
  void fail(IoCause cause);
  void remove_listener();

  asio::ip::tcp::socket server_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::local::stream_protocol::socket client_;
  std::filesystem::path folder_;
  std::filesystem::path socket_path_;
  std::string application_;
  AuthWatcher watcher_;
  std::vector<unsigned char> frames_;  // login messages not yet complete, for the error and ReadyForQuery
  bool ready_for_query_ = false;
  bool logged_in_ = false;
  bool client_ended_ = false;  // libpq closed its end: a normal end
  bool closed_ = false;
  std::optional<IoCause> failure_;
  std::optional<ServerError> first_error_;
};

}  // namespace kd::db

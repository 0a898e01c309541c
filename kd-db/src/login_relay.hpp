// The relay between libpq and the database server: libpq connects to a Unix socket in a private folder,
// the relay holds the TCP connection, vets every server message of the login with the AuthWatcher before
// libpq sees it, answers the SCRAM-SHA-256 exchange itself (libpq sees a login without a password), and
// after the login moves the bytes both ways with splice(2). It is the connection's driver task.
#pragma once

#include "kd/async.hpp"
#include "kd/db/auth_watcher.hpp"
#include "kd/db/db_error.hpp"
#include "kd/result.hpp"
#include "kd/secret_text.hpp"
#include "scram_exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kd::db {

class LoginRelay : public std::enable_shared_from_this<LoginRelay> {
 public:
  // Takes the connected server socket and listens in a new private folder for libpq; `password` is for the
  // SCRAM exchange.
  static Result<std::shared_ptr<LoginRelay>, IoError> open(asio::ip::tcp::socket server, std::uint16_t port,
                                                           std::string application, std::string_view password);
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
  LoginRelay(asio::ip::tcp::socket server, std::string application, std::string_view password);
  awaitable<void> run(std::shared_ptr<LoginRelay> self);
  awaitable<void> upstream();
  awaitable<void> downstream();
  // Moves the server's login messages through the watcher; true when the login is over and splice may take
  // over.
  awaitable<bool> relay_login();
  // Takes the whole login messages of `frames_`: answers the SASL requests, keeps the first error's code and
  // message, notes ReadyForQuery, and puts what libpq is to see into `forward`. False when the login failed.
  awaitable<bool> take_login_messages(std::vector<unsigned char>& forward);
  awaitable<bool> answer_sasl(std::uint32_t code, std::span<const unsigned char> data);
  // Sends one message of the client to the server.
  awaitable<bool> send_to_server(char type, std::span<const unsigned char> body);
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
  SecretText password_;
  std::unique_ptr<ScramExchange> scram_;  // from the SASL request on
  bool server_proved_ = false;            // the SASL final message carried the right signature
  bool ready_for_query_ = false;
  bool logged_in_ = false;
  bool client_ended_ = false;  // libpq closed its end: a normal end
  std::atomic<bool> closed_ = false;
  std::optional<IoCause> failure_;
  std::optional<ServerError> first_error_;
};

}  // namespace kd::db

// The server TLS configurations of the publish listener: one for each connection thread, each in a library
// context of its own, so that the handshakes of one thread never wait on the locks and counts of the
// library that another thread's handshakes hold. All of them share one set of session ticket keys: a session
// made on one thread resumes on whichever thread the client's next connection lands.
#pragma once

#include "kd/result.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kd::manager {

class ServerTls {
 public:
  // `count` configurations of the certificate and its key (both DER), at least one. The error text says
  // why the pair cannot serve.
  static Result<std::shared_ptr<ServerTls>, ErrorText> make(std::string_view cert_der, std::string_view key_der,
                                                            std::size_t count);

  // The configuration of connection thread `thread` (counted round when there are fewer).
  boost::asio::ssl::context& for_thread(std::size_t thread) { return *configurations_[thread % configurations_.size()]; }
  std::size_t size() const { return configurations_.size(); }

 private:
  ServerTls() = default;

  std::vector<std::unique_ptr<boost::asio::ssl::context>> configurations_;
};

}  // namespace kd::manager

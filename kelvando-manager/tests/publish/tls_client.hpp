// A small blocking HTTPS client for the publish tests: TLS over OpenSSL with a chosen protocol range, ALPN,
// source address and a session to resume; whole requests through Beast, or raw bytes.
#pragma once

#include "kd/core/testing/test_port.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kd::manager::testing {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

struct TlsOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string alpn;            // offered when not empty
  std::string source = "127.0.0.1";
  bool lowest_security = false;  // lets the client offer old protocols at all
  long io_limit_seconds = 15;     // a read or write that waits longer fails
};

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
};

class TlsClient {
 public:
  TlsClient(std::uint16_t port, TlsOptions options = {}) : context_(ssl::context::tls_client), port_(port), options_(options) {
    SSL_CTX* ctx = context_.native_handle();
    if (options_.lowest_security) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(ctx, options_.min_version);
    SSL_CTX_set_max_proto_version(ctx, options_.max_version);
    context_.set_verify_mode(ssl::verify_none);
  }

  // TCP connect from the source address; false when refused.
  bool connect_tcp() {
    boost::system::error_code ec;
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, context_);
    auto& socket = stream_->next_layer();
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(options_.source), 0), ec);
    if (ec) return false;
    timeval limit{options_.io_limit_seconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    return !ec;
  }
  bool handshake() {
    if (!options_.alpn.empty()) {
      std::string wire(1, static_cast<char>(options_.alpn.size()));
      wire += options_.alpn;
      SSL_set_alpn_protos(stream_->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (offered_) SSL_set_session(stream_->native_handle(), offered_.get());
    boost::system::error_code ec;
    stream_->handshake(ssl::stream_base::client, ec);
    return !ec;
  }
  bool connect() { return connect_tcp() && handshake(); }

  std::string alpn_selected() const {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  std::string protocol() const { return SSL_get_version(stream_->native_handle()); }

  // A copy of the connection's session (after an answer, with the tickets the server sent: the copy, since
  // closing without a TLS shutdown marks the connection's own session as not to be resumed); offered again by
  // a later connect() of this client once `offer_session` has been given it.
  std::shared_ptr<SSL_SESSION> session() const {
    return std::shared_ptr<SSL_SESSION>(SSL_SESSION_dup(SSL_get0_session(stream_->native_handle())), SSL_SESSION_free);
  }
  void offer_session(std::shared_ptr<SSL_SESSION> session) { offered_ = std::move(session); }
  bool resumed() const { return SSL_session_reused(stream_->native_handle()) == 1; }

  // One request on the connection; status 0 when no answer came.
  HttpAnswer request(http::verb method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty() || method == http::verb::post || method == http::verb::put) {
      req.body() = body;
      req.prepare_payload();
    }
    boost::system::error_code ec;
    http::write(*stream_, req, ec);
    if (ec) return {};
    return read_answer();
  }
  HttpAnswer get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request(http::verb::get, target, headers);
  }
  // A HEAD request: the answer's head only, whatever its content-length says; bytes the server sent after it
  // stay in the buffer, where the next answer's read finds them.
  HttpAnswer head(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::empty_body> req(http::verb::head, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    boost::system::error_code ec;
    http::write(*stream_, req, ec);
    if (ec) return {};
    http::response_parser<http::string_body> parser;
    parser.skip(true);
    http::read(*stream_, buffer_, parser, ec);
    if (ec) return {};
    HttpAnswer out;
    out.status = parser.get().result_int();
    for (const auto& field : parser.get()) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
  }

  HttpAnswer read_answer() {
    HttpAnswer out;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(*stream_, buffer_, res, ec);
    if (ec) return out;
    out.status = res.result_int();
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = res.body();
    return out;
  }

  bool write_raw(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(*stream_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // Everything until the server closes the connection (or the read limit passes).
  std::string read_to_end() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = stream_->read_some(boost::asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }
  // True when the server has closed the connection (a read ends without data).
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    std::size_t n = stream_->read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec;
  }
  void close() { stream_.reset(); }

 private:
  boost::asio::io_context io_;
  ssl::context context_;
  std::uint16_t port_;
  TlsOptions options_;
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<SSL_SESSION> offered_;
};

using kd::core::testing::free_port;

}  // namespace kd::manager::testing

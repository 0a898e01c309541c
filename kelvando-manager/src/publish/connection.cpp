// Serving one publish connection.
#include "publish/connection.hpp"

#include "publish/request_frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <ctime>

namespace kd::manager {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace beast = boost::beast;

constexpr std::chrono::seconds unread_discard_limit{2};

// What the serving loop and its stop watcher share (both on the connection's one thread).
struct DrainState {
  bool idle = false;      // waiting for a request head
  bool draining = false;  // a stop came: no further request is read
  bool finished = false;  // the serving loop has ended; the stream is gone
  beast::tcp_stream* transport = nullptr;
  WatchSender done;
};

// The HTTP layer's own headers, then the write. A reply after which the connection ends says so. The reply
// to a HEAD request keeps its status and headers (content-length too) and sends no body bytes.
awaitable<bool> write_reply(PublishStream& stream, HttpReply& reply, bool close, bool header_only = false) {
  if (reply.result() != http::status::no_content) reply.set("content-length", std::to_string(reply.body().size()));
  reply.set("date", http_date(std::chrono::system_clock::now()));
  if (close) reply.set("connection", "close");
  beast::get_lowest_layer(stream).expires_after(reply_write_limit);
  if (header_only) {
    http::response<http::empty_body> head(std::move(reply.base()));
    auto [ec, n] = co_await http::async_write(stream, head, as_tuple_awaitable);
    (void)n;
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, reply, as_tuple_awaitable);
  (void)n;
  co_return !ec;
}

// A refusal of the HTTP layer itself: no body, no audit line, and the connection ends.
HttpReply bare_reply(http::status status) {
  HttpReply reply(status, 11);
  return reply;
}

// Closing while the client still sends the unread body would reset the connection and could destroy the
// reply in the client's buffers: the sending side is closed first and what still comes is dropped for a
// short time.
awaitable<void> discard_unread(PublishStream& stream) {
  auto& transport = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  transport.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  transport.expires_after(unread_discard_limit);
  std::array<char, 16384> scratch;
  for (;;) {
    auto [error, n] = co_await transport.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
    (void)n;
    if (error) break;
  }
  co_return;
}

awaitable<void> serve_requests(PublishStream& stream, std::shared_ptr<DrainState> drain, PublishState& state,
                               const std::string& client) {
  beast::flat_buffer buffer(request_head_max_bytes);
  for (;;) {
    if (drain->draining) co_return;
    RequestParser parser;
    parser.header_limit(request_head_max_bytes);
    parser.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(request_head_limit);
    drain->idle = true;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    (void)n;
    drain->idle = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      HttpReply refusal = bare_reply(http::status::request_header_fields_too_large);
      (void)co_await write_reply(stream, refusal, true);
      co_return;
    }
    if (ec) co_return;  // closed, timed out, cancelled by a stop, or not HTTP
    beast::get_lowest_layer(stream).expires_never();
    RequestBody body(stream, buffer, parser);
    ApiRequest request{parser.get().base(), body};
    HttpReply reply = co_await publish_connection(request, state, client);
    // Unread body bytes must never be taken for the next request.
    bool close = !parser.is_done() || !parser.keep_alive() || drain->draining;
    bool header_only = parser.get().method() == http::verb::head;
    if (!co_await write_reply(stream, reply, close, header_only)) co_return;
    if (!parser.is_done()) {
      // Nothing is served any more: a stop ends the wait at once, as for an idle connection.
      drain->idle = true;
      if (!drain->draining) co_await discard_unread(stream);
      drain->idle = false;
    }
    if (close) co_return;
  }
}

// On a stop: no further request; an idle connection ends at once, a busy one gets the drain limit.
awaitable<void> watch_for_stop(std::shared_ptr<DrainState> drain, WatchReceiver done, WatchReceiver listener_stop,
                               WatchReceiver shutdown) {
  auto first = co_await (wait_for_stop(done) || wait_for_stop(std::move(listener_stop)) || wait_for_stop(std::move(shutdown)));
  if (first.index() == 0 || drain->finished) co_return;
  drain->draining = true;
  if (drain->idle) {
    drain->transport->cancel();
    co_return;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, drain_limit);
  auto ended = co_await (wait_for_stop(std::move(done)) || limit.async_wait(as_tuple_awaitable));
  if (ended.index() == 1 && !drain->finished) drain->transport->close();
  co_return;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

awaitable<void> serve_publish_connection(asio::ip::tcp::socket socket, std::string client, ConnectionLimits::Claim claim,
                                         std::shared_ptr<PublishState> state, WatchReceiver listener_stop,
                                         WatchReceiver shutdown) {
  PublishStream stream(beast::tcp_stream(std::move(socket)), *state->tls);
  beast::get_lowest_layer(stream).expires_after(handshake_limit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
  if (handshake_error) co_return;

  auto drain = std::make_shared<DrainState>();
  drain->transport = &beast::get_lowest_layer(stream);
  auto [done, done_receiver] = make_watch(false);
  drain->done = std::move(done);
  asio::co_spawn(co_await asio::this_coro::executor,
                 watch_for_stop(drain, std::move(done_receiver), std::move(listener_stop), std::move(shutdown)),
                 [](std::exception_ptr) {});
  co_await serve_requests(stream, drain, *state, client);
  drain->finished = true;
  drain->transport = nullptr;
  (void)drain->done.send(true);
  drain->done.close();
  (void)claim;
  co_return;
}

}  // namespace kd::manager

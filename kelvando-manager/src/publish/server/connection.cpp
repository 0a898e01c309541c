// Serving one publish connection.
#include "publish/server/connection.hpp"

#include "publish/routes/request_frame.hpp"
#include "publish/server/router.hpp"
#include "publish/server/transfer_coding.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <array>
#include <ctime>

namespace kd::manager {

namespace {

namespace beast = boost::beast;

constexpr std::chrono::seconds unread_discard_limit{2};

// The date header's text, made again only when the second has changed (one text per connection thread).
const std::string& reply_date() {
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != made_for) {
    text = http_date(now);
    made_for = second;
  }
  return text;
}

}  // namespace

// What the serving loop and a stop share; both run on the connection's one thread.
struct DrainState {
  explicit DrainState(const asio::any_io_executor& executor) : executor(executor), limit(executor) {}
  asio::any_io_executor executor;
  bool idle = false;      // waiting for a request head
  bool draining = false;  // a stop came: no further request is read
  bool finished = false;  // the serving loop has ended; the stream is gone
  bool dropped = false;   // the drain limit passed with a request still running: it is abandoned
  beast::tcp_stream* transport = nullptr;
  asio::steady_timer limit;  // the drain limit of a busy connection
};

namespace {

// On a stop: no further request; an idle connection ends at once, a busy one gets the drain limit.
void begin_drain(const std::shared_ptr<DrainState>& drain) {
  if (drain->finished || drain->draining) return;
  drain->draining = true;
  if (drain->idle) {
    drain->transport->cancel();
    return;
  }
  drain->limit.expires_after(drain_limit);
  drain->limit.async_wait([drain](boost::system::error_code ec) {
    if (ec || drain->finished) return;
    drain->dropped = true;
    drain->transport->close();
  });
}

// The connection's place in the drain list, left on every way out of the serving (a connection dropped with
// the threads at the Manager's end too).
class DrainMembership {
 public:
  DrainMembership(std::shared_ptr<DrainList> list, const std::shared_ptr<DrainState>& drain)
      : list_(std::move(list)), drain_(drain.get()), joined_(list_->join(drain)) {}
  ~DrainMembership() { list_->leave(drain_); }
  DrainMembership(const DrainMembership&) = delete;
  DrainMembership& operator=(const DrainMembership&) = delete;
  bool joined() const { return joined_; }

 private:
  std::shared_ptr<DrainList> list_;
  const DrainState* drain_;
  bool joined_;
};

// The HTTP layer's own headers, then the write. A reply after which the connection ends says so. The reply
// to a HEAD request keeps its status and headers (content-length too) and sends no body bytes.
awaitable<bool> write_reply(PublishStream& stream, HttpReply& reply, bool close, bool header_only = false) {
  if (reply.result() != http::status::no_content) reply.set("content-length", std::to_string(reply.body().size()));
  reply.set("date", reply_date());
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
    RequestBody body(stream, buffer, parser, &drain->dropped);
    ApiRequest request{parser.get().base(), body};
    // A body whose end cannot be known is refused before a byte of it is read; nothing after its head is
    // read as a request.
    std::optional<ApiError> unframed = transfer_coding_refusal(parser.get().base(), parser.chunked());
    const bool framed = !unframed;
    HttpReply reply = co_await publish_connection(request, state, client, std::move(unframed));
    // Unread body bytes must never be taken for the next request.
    bool close = !framed || !parser.is_done() || !parser.keep_alive() || drain->draining;
    bool header_only = parser.get().method() == http::verb::head;
    if (!co_await write_reply(stream, reply, close, header_only)) co_return;
    if (!framed || !parser.is_done()) {
      // Nothing is served any more: a stop ends the wait at once, as for an idle connection.
      drain->idle = true;
      if (!drain->draining) co_await discard_unread(stream);
      drain->idle = false;
    }
    if (close) co_return;
  }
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

bool DrainList::join(const std::shared_ptr<DrainState>& drain) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  members_.push_back(drain);
  return true;
}

void DrainList::leave(const DrainState* drain) {
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [&](const std::weak_ptr<DrainState>& m) {
    auto held = m.lock();
    return !held || held.get() == drain;
  });
}

void DrainList::stop_all() {
  std::vector<std::shared_ptr<DrainState>> told;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& m : members_)
      if (auto held = m.lock()) told.push_back(std::move(held));
  }
  for (auto& drain : told) {
    auto executor = drain->executor;
    asio::post(executor, [drain = std::move(drain)] { begin_drain(drain); });
  }
}

awaitable<void> serve_publish_connection(asio::ip::tcp::socket socket, std::size_t thread, std::string client,
                                         ConnectionLimits::Claim claim, std::shared_ptr<PublishState> state,
                                         std::shared_ptr<DrainList> drains) {
  PublishStream stream(beast::tcp_stream(std::move(socket)), state->tls->for_thread(thread));
  // Asio asks the TLS library to free a connection's record buffers whenever they are empty, so every read
  // and every write of a kept-alive connection allocated and freed them again; the library's default keeps
  // them for the connection's life (about 34 KiB each, within the connection limit).
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  beast::get_lowest_layer(stream).expires_after(handshake_limit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
  if (handshake_error) co_return;

  auto drain = std::make_shared<DrainState>(co_await asio::this_coro::executor);
  drain->transport = &beast::get_lowest_layer(stream);
  {
    // A stop that came during the handshake drains the connection at once.
    DrainMembership membership(std::move(drains), drain);
    if (!membership.joined()) drain->draining = true;
    co_await serve_requests(stream, drain, *state, client);
    drain->finished = true;
    drain->transport = nullptr;
    drain->limit.cancel();
  }
  (void)claim;
  co_return;
}

}  // namespace kd::manager

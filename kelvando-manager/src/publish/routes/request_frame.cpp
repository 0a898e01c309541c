// The request body reader, the reply builders and the request helpers.
#include "publish/routes/request_frame.hpp"

#include "kd/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace kd::manager {

namespace {

// Reads request bodies piece by piece under time and size limits, builds replies with fixed
// headers, and parses queries and headers strictly. read_piece does one timed read from the
// connection, and read() repeats it until a piece of zero bytes marks the end. The helpers return
// none or false for malformed input, leaving the choice of error to the route.
constexpr std::string_view json_content_type = "application/json; charset=utf-8";
constexpr std::size_t body_chunk_bytes = 16384;

// Accepts tab and 0x20 to 0x7E; a byte above 0x7F fails whether char is signed or not.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

HttpReply json_response(unsigned status, const nlohmann::json& value) { return json_text_response(status, compact_json(value)); }

HttpReply json_text_response(unsigned status, std::string text) {
  // The 11 is Beast's notation for HTTP/1.1.
  HttpReply reply(static_cast<http::status>(status), 11);
  reply.set("content-type", json_content_type);
  reply.set("cache-control", "no-store");
  reply.set("x-content-type-options", "nosniff");
  reply.body() = std::move(text);
  return reply;
}

HttpReply no_content_response() {
  // A 204 has no body, hence no content-type here.
  HttpReply reply(http::status::no_content, 11);
  reply.set("cache-control", "no-store");
  return reply;
}

awaitable<Result<std::size_t, RequestBody::Fault>> RequestBody::read_piece(std::span<char> into,
                                                                           std::chrono::steady_clock::duration limit) {
  auto& lowest = boost::beast::get_lowest_layer(*stream_);
  // Turns off the stream's own timeout, so that the timer of each read below is what limits the
  // wait.
  lowest.expires_never();
  // The head left the buffer about as large as the head; grown to its limit, each read takes what the TLS
  // layer has decrypted (a whole record) instead of 512 bytes at a time.
  if (buffer_->capacity() < buffer_->max_size()) buffer_->reserve(buffer_->max_size());
  // A client that waits for leave to send its body gets it once a route starts reading; a request refused
  // before its body never gets it (and its connection closes after the reply).
  if (!continue_answered_) {
    // Set before the write, so the interim answer is attempted at most once for a request.
    continue_answered_ = true;
    if (!parser_->is_done() && boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(*stream_, go_on, as_tuple_awaitable);
      (void)n;
      if (ec) co_return Fault::broken;
    }
  }
  while (!parser_->is_done()) {
    // The parser writes straight into the caller's span, and these two fields must be set again
    // before each read because it changes them.
    parser_->get().body().data = into.data();
    parser_->get().body().size = into.size();
    // The piece's deadline: the timer cancels the pending read; `armed` keeps a late timer from touching
    // the stream once this read is over.
    auto armed = std::make_shared<bool>(true);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The handler can run after this coroutine has moved on, so it shares ownership of both flags
    // instead of pointing into the frame.
    timer.async_wait([armed, timed_out, &lowest](boost::system::error_code ec) {
      // An error means the timer was cancelled; a cleared armed means the read ended first
      // although the timer had already fired.
      if (ec || !*armed) return;
      *timed_out = true;
      lowest.socket().cancel(ec);
    });
    auto [ec, n] = co_await http::async_read_some(*stream_, *buffer_, *parser_, as_tuple_awaitable);
    (void)n;
    *armed = false;
    timer.cancel();
    // Tested before ec, since cancelling the socket makes the read fail too and would otherwise be
    // reported as a broken connection.
    if (*timed_out) co_return Fault::timed_out;
    // need_buffer only says that the span is full; the rest of the body comes with the next call.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Fault::broken;
    // The size field now holds the room left: of 16384 bytes with 10000 left, 6384 were filled.
    std::size_t got = into.size() - parser_->get().body().size;
    // A read may consume only framing and yield no body bytes. It goes round again, because
    // returning 0 would tell the caller that the body has ended.
    if (got > 0) co_return got;
  }
  co_return std::size_t{0};
}

awaitable<Result<std::string, ApiError>> RequestBody::read(std::size_t limit,
                                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string out;
  std::array<char, body_chunk_bytes> chunk;
  for (;;) {
    std::chrono::steady_clock::duration piece_limit = body_chunk_limit;
    if (deadline) {
      // The wait is the smaller of the piece limit and the time left. A deadline passed 2 s ago
      // gives zero rather than a negative duration.
      piece_limit = std::min(piece_limit, std::max<std::chrono::steady_clock::duration>(
                                              *deadline - std::chrono::steady_clock::now(), {}));
    }
    auto piece = co_await read_piece(chunk, piece_limit);
    if (!piece && piece.error() == Fault::timed_out) co_return ApiError::of("bad_request", "The request body timed out");
    if (!piece) co_return ApiError::of("bad_request");
    if (*piece == 0) break;
    // Checked before appending, so out never exceeds the limit: with 65536 allowed, 60000 held and
    // 6000 new, 66000 is refused. Exactly the limit is accepted.
    if (out.size() + *piece > limit) co_return ApiError::of("payload_too_large");
    out.append(chunk.data(), *piece);
  }
  co_return out;
}

awaitable<Result<std::string, ApiError>> read_body_with_timeout(RequestBody& body, std::size_t limit) {
  // No overall deadline is passed, so each piece has its own time limit but the body as a whole
  // has none.
  co_return co_await body.read(limit);
}

// The pairs are views into the query text, which must outlive them, and nothing is
// percent-decoded. No query gives an empty list, but an empty one gives none, as its single piece
// lacks '='. "a=1&b=" yields a=1 and an empty b; "a=1&" and "a=1&a=2" yield none.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parse_query_pairs(
    std::optional<std::string_view> query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  if (!query) return pairs;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq);
    if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; })) return std::nullopt;
    pairs.emplace_back(key, piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::uint64_t> request_content_length(const http::fields& headers) {
  auto it = headers.find(http::field::content_length);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit maximum of
  // 18446744073709551615, so the conversion cannot overflow. A malformed value looks the same to
  // callers as an absent one.
  if (value.empty() || value.size() > 19) return std::nullopt;
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// media_type must be given in lower case, as only the header's value is lowered.
bool request_content_type_is(const http::fields& headers, std::string_view media_type) {
  auto it = headers.find(http::field::content_type);
  if (it == headers.end() || !is_header_text(it->value())) return false;
  std::string value = ascii_lower(trim_ascii_space(it->value()));
  if (value == media_type) return true;
  if (value.size() <= media_type.size() || std::string_view(value).substr(0, media_type.size()) != media_type) return false;
  // What follows the type must be parameters: "application/json; charset=utf-8" leaves text
  // starting with ';' and passes, while "application/jsonp" leaves "p" and fails.
  std::string_view parameters = trim_ascii_space(std::string_view(value).substr(media_type.size()));
  return !parameters.empty() && parameters.front() == ';';
}

}  // namespace kd::manager

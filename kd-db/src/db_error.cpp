// The texts of DbError and the mapping of the client's and the connect's failures onto it.
#include "kd/db/db_error.hpp"

#include "kd/io_kind_text.hpp"
#include "libpq_library.hpp"

#include <fmt/format.h>

namespace kd::db {

namespace {

// Control characters (C0, DEL and C1) are dropped from a server message and it is cut to this many.
constexpr std::size_t server_message_limit = 200;

// Holds for a decoded C0, DEL or C1 code point; c is unsigned, so 0 to 31 is the whole low range.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Removes control characters and keeps the first `limit` characters of a UTF-8 text.
std::string clean_server_message(std::string_view text) {
  // Walks the text one UTF-8 sequence at a time, so the cut at the limit falls between characters
  // and never inside one.
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < server_message_limit;) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC2 >> 5 is 6, so two bytes. A stray
    // continuation byte matches no pattern and counts as one.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence that would run past the end is taken as a single byte, which keeps the read of
    // text[i + 1] below inside the text.
    if (i + len > text.size()) len = 1;
    char32_t c = b;
    // Only two-byte sequences need decoding, since C1 lies there: C2 85 gives (2 << 6) | 5 = 133
    // and is dropped. The lead byte of a longer sequence is above 159 and passes as it is.
    if (len == 2) c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    if (!is_control(c)) {
      out.append(text.substr(i, len));
      // Dropped characters don't count towards the limit.
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace

// The true sets the insecure_auth flag, which map_connect_error tests to tell this refusal from
// other I/O causes.
IoCause make_insecure_auth_error() {
  return IoCause{IoError::of_kind(IoKind::permission_denied, std::string(InsecureAuth::text)), true};
}

DbError DbError::invalid(std::string text) {
  DbError e;
  e.kind_ = Kind::invalid;
  e.detail_ = std::move(text);
  return e;
}
DbError DbError::unreachable(std::string reason) {
  DbError e;
  e.kind_ = Kind::unreachable;
  e.detail_ = std::move(reason);
  return e;
}
DbError DbError::login_rejected() {
  DbError e;
  e.kind_ = Kind::login_rejected;
  return e;
}
DbError DbError::insecure_auth() {
  DbError e;
  e.kind_ = Kind::insecure_auth;
  return e;
}
DbError DbError::server(std::string code, std::string message) {
  DbError e;
  e.kind_ = Kind::server;
  e.code_ = std::move(code);
  e.detail_ = std::move(message);
  return e;
}

std::string DbError::text() const {
  switch (kind_) {
    case Kind::invalid: return detail_;
    case Kind::unreachable: return fmt::format("Kelvando Database server is unreachable ({})", detail_);
    case Kind::login_rejected: return "Kelvando Database rejected the runtime's login";
    case Kind::insecure_auth:
      return "The server at the Kelvando Database address asked for a password method other than SCRAM-SHA-256; "
             "the login was not sent";
    case Kind::server: return fmt::format("Kelvando Database error {}: {}", code_, detail_);
  }
  return detail_;
}

std::string io_reason(const IoError& error) { return std::string(io_kind_text(error)); }

std::string describe_connect_failure(const ClientError& error) {
  // The relay's own cause comes first, because libpq then sees little more than a closed socket. A
  // detail is appended after a colon.
  if (error.io) {
    if (error.io->detail.empty()) return io_reason(error.io->error);
    return fmt::format("{}: {}", io_reason(error.io->error), error.io->detail);
  }
  if (error.text.starts_with(libpq_load_failure)) return error.text;  // nothing was sent: say why
  // libpq's text is searched for either wording but not passed on; other failures get the general
  // text below.
  if (error.text.find("timeout") != std::string::npos || error.text.find("timed out") != std::string::npos) {
    return "connection timed out";
  }
  return "connection failed";
}

DbError map_postgres_error(const ClientError& error) {
  // A server error outranks an I/O cause, since the server did answer. SQLSTATE 28000 and 28P01
  // both mean that the login was refused, and the server's message is left out for them.
  if (error.server) {
    const auto& code = error.server->code;
    if (code == "28000" || code == "28P01") return DbError::login_rejected();
    return DbError::server(code, clean_server_message(error.server->message));
  }
  return DbError::unreachable(describe_connect_failure(error));
}

DbError map_connect_error(const ScramConnectError& error) {
  switch (error.kind) {
    case ScramConnectError::Kind::io: return DbError::unreachable(io_reason(error.io));
    case ScramConnectError::Kind::timeout: return DbError::unreachable("connection timed out");
    case ScramConnectError::Kind::postgres:
      // Tested before the general mapping, which would turn this cause into an "unreachable"
      // error.
      if (error.client.io && error.client.io->insecure_auth) return DbError::insecure_auth();
      return map_postgres_error(error.client);
  }
  return DbError::unreachable("connection failed");
}

}  // namespace kd::db

// The transfer coding of a request body: one final `chunked` is the only one taken; any other leaves the
// body's end, and so the next request's start, unknown, and is refused before a byte of the body is read.
#pragma once

#include "publish/base/api_error.hpp"

#include <boost/beast/http/message.hpp>

#include <optional>

namespace kd::manager {

// None when the head has no Transfer-Encoding, or exactly one `chunked` without parameters that the HTTP
// parser reads as chunked (`parsed_as_chunked`). Otherwise the refusal, after which the connection ends:
// not_implemented (501) for a coding the server does not know (as `xchunked`), bad_request (400) for a list
// that breaks the field's syntax or is empty, `chunked` other than once and last, a known coding the server
// does not apply (as `gzip`), and any Transfer-Encoding in an HTTP/1.0 request.
std::optional<ApiError> transfer_coding_refusal(const boost::beast::http::request_header<>& head, bool parsed_as_chunked);

}  // namespace kd::manager

// One control connection: identify the client, read request lines, answer each in order, stream events.
#pragma once

#include "control/control_context.hpp"
#include "control/writer_queue.hpp"
#include "kd/async.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kd::manager {

using ControlSocket = asio::local::stream_protocol::socket;

// The next id of the process-wide connection counter, which starts at 1.
std::uint64_t next_control_connection_id();

inline constexpr std::chrono::seconds first_line_limit{10};
inline constexpr std::chrono::seconds line_write_limit{60};
inline constexpr std::size_t control_read_buffer_bytes = 8 * 1024;

// Returns when the connection is over: the client has gone, or the connection was ended for a bad line,
// and the writer has written what was queued.
awaitable<void> handle_control_connection(ControlSocket socket, ControlContext context,
                                          std::uint64_t connection_id = next_control_connection_id());

// The write half of a connection (its own socket object on a duplicate of the descriptor, so that the reader
// and the writer never share one object) and whose turn it is to write on it. The reading loop writes what
// the socket takes of a reply at once when nothing is queued and the writer holds no line, which spares a
// hand-off to the writer task, and hands the writer the rest; both run on the connection's thread, so plain
// fields suffice.
struct ConnectionWrites {
  explicit ConnectionWrites(ControlSocket half);
  ControlSocket half;
  bool writes_at_once = false;  // the half is in non-blocking mode: what the socket takes is written at once
  bool writer_busy = false;  // the writer task holds a line it has not finished
};

// Writes the queue's lines in order, each within the write limit, until the queue ends or a write fails;
// then closes the queue, so that every later send fails.
awaitable<void> control_writer_task(WriterQueue queue, std::shared_ptr<ConnectionWrites> writes);

// The bytes read from the socket and not yet taken for a line.
struct ControlReadBuffer {
  std::array<char, control_read_buffer_bytes> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class LineRead { line, end_of_stream, failed };

// One line into `line` (its LF and one CR before it removed): the end of the stream between lines, or a
// failure (a read error, a line too long, the stream ending inside a line).
awaitable<LineRead> read_control_line(ControlSocket& socket, ControlReadBuffer& buffer, std::string& line,
                                      std::size_t limit);

}  // namespace kd::manager

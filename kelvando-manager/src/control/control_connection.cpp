// The control connection's reading loop, writer task and disconnect steps.
#include "control/control_connection.hpp"

#include "async/task_handle.hpp"
#include "async/watch_flag.hpp"
#include "control/connection_commands.hpp"
#include "control/dispatcher.hpp"
#include "control/open_connections.hpp"
#include "kd/control/line_reader.hpp"
#include "kd/control/request.hpp"
#include "kd/control/secret_text.hpp"
#include "kd/log.hpp"
#include "kd/win/pipe_client.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<std::uint64_t> next_connection_id{1};

// The write half: its own socket object on a duplicate of the descriptor, so that reading and writing never
// share one object. The connection closes once both halves are closed.
ControlSocket write_half_of(ControlSocket& socket) {
  ControlSocket half(socket.get_executor());
  int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return half;
  boost::system::error_code ec;
  half.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  return half;
}

}  // namespace

awaitable<LineRead> read_control_line(ControlSocket& socket, ControlReadBuffer& buffer, std::string& line,
                                      std::size_t limit) {
  line.clear();
  for (;;) {
    if (buffer.begin == buffer.end) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.bytes), as_tuple_awaitable);
      if (n == 0) {
        if (ec && ec != asio::error::eof) co_return LineRead::failed;
        co_return line.empty() ? LineRead::end_of_stream : LineRead::failed;
      }
      buffer.begin = 0;
      buffer.end = n;
    }
    const std::string_view held(buffer.bytes.data() + buffer.begin, buffer.end - buffer.begin);
    const auto take = kd::control::take_line_bytes(line, held, limit);
    if (take.step == kd::control::LineStep::too_long) co_return LineRead::failed;
    // The taken bytes may hold a secret: they live on only in `line`, which the caller wipes.
    OPENSSL_cleanse(buffer.bytes.data() + buffer.begin, take.consumed);
    buffer.begin += take.consumed;
    if (take.step == kd::control::LineStep::complete) co_return LineRead::line;
  }
}

ConnectionWrites::ConnectionWrites(ControlSocket socket) : half(std::move(socket)) {
  boost::system::error_code mode_error;
  half.non_blocking(true, mode_error);
  writes_at_once = !mode_error;
}

namespace {

// What the socket takes at once, without a wait: how many bytes, or none when the write failed.
std::optional<std::size_t> write_at_once(ConnectionWrites& writes, std::string_view bytes) {
  if (!writes.writes_at_once) return 0;
  boost::system::error_code ec;
  std::size_t done = writes.half.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block) return 0;
  if (ec) return std::nullopt;
  return done;
}

// What the socket takes at once is written without a wait; only the rest waits, under the limit. False when
// the write failed or ran past the limit. The line is wiped either way.
awaitable<bool> write_control_line(ConnectionWrites& writes, std::string& line) {
  auto done = write_at_once(writes, line);
  bool ok = done.has_value();
  if (ok && *done < line.size()) {
    asio::steady_timer limit(writes.half.get_executor(), line_write_limit);
    auto written = co_await (asio::async_write(writes.half, asio::buffer(line) + *done, as_tuple_awaitable) ||
                             limit.async_wait(as_tuple_awaitable));
    ok = written.index() == 0 && !std::get<0>(std::get<0>(written));
  }
  kd::control::wipe_string(line);
  co_return ok;
}

// Replies up to this size, about what a local socket takes at once, may be written by the reading loop
// itself; larger ones always go through the queue, whose byte budget bounds what a client that does not read
// makes the Manager hold.
constexpr std::size_t direct_reply_max_bytes = 256 * 1024;

// A reply: written by the reading loop itself, as far as the socket takes it at once, when it is not large
// and the writer has nothing queued or in hand; whatever would wait goes to the writer, so that the loop
// reads on while the queue has room. Else queued behind what the writer has. False when the connection can
// no longer be written to.
awaitable<bool> send_reply(ConnectionWrites& writes, WriterQueue& queue, const WriterQueue::Sender& replies,
                           std::string line) {
  if (line.size() > direct_reply_max_bytes || writes.writer_busy || queue.ready())
    co_return co_await replies.send(std::move(line));
  auto done = write_at_once(writes, line);
  if (!done) {
    kd::control::wipe_string(line);
    queue.close();
    co_return false;
  }
  if (*done == line.size()) {
    kd::control::wipe_string(line);
    co_return true;
  }
  // The queue is empty and its receiver holds nothing, so the rest goes in at once and nothing can come
  // between it and the bytes just written.
  std::string rest = line.substr(*done);
  kd::control::wipe_string(line);
  co_return replies.try_send(std::move(rest)) == TrySend::queued;
}

}  // namespace

awaitable<void> control_writer_task(WriterQueue queue, std::shared_ptr<ConnectionWrites> writes) {
  for (;;) {
    auto line = co_await queue.receive();
    if (!line) break;
    // Held from the moment it is taken, so that a reply that comes later queues behind it.
    writes->writer_busy = true;
    const bool ok = co_await write_control_line(*writes, *line);
    writes->writer_busy = false;
    if (!ok) break;
  }
  queue.close();
}

std::uint64_t next_control_connection_id() { return next_connection_id.fetch_add(1); }

awaitable<void> handle_control_connection(ControlSocket socket, ControlContext context, std::uint64_t connection_id) {
  auto executor = co_await asio::this_coro::executor;
  if (context.connections) context.connections->add(connection_id, socket.native_handle());
  WriterQueue queue;
  std::optional<WriterQueue::Sender> replies(queue.sender());
  auto writes = std::make_shared<ConnectionWrites>(write_half_of(socket));
  TaskHandle writer = spawn_task(executor, control_writer_task(queue, writes));
  ControlReadBuffer buffer;
  std::string line;
  std::optional<kd::win::PipeClient> client;
  ConnectionCommands own_commands(context, queue, connection_id);

  for (;;) {
    LineRead read = LineRead::failed;
    if (!client) {
      // The whole first line must arrive within the limit, counted from when the wait for it begins.
      asio::steady_timer limit(executor, first_line_limit);
      auto first = co_await (read_control_line(socket, buffer, line, kd::control::max_request_line_bytes) ||
                             limit.async_wait(as_tuple_awaitable));
      if (first.index() == 0) read = std::get<0>(first);
    } else {
      read = co_await read_control_line(socket, buffer, line, kd::control::max_request_line_bytes);
    }
    if (read != LineRead::line) break;

    if (!client) {
      auto identified = kd::win::identify_pipe_client(socket.native_handle());
      if (!identified) {
        kd::log::warn(control_target, fmt::format("Cannot identify the control pipe client ({}); closing the connection",
                                                  identified.error().text()));
        break;
      }
      client = std::move(*identified);
    }

    auto outcome = kd::control::read_request_line(line);
    kd::control::wipe_string(line);
    if (std::holds_alternative<kd::control::CloseConnection>(outcome)) break;
    std::optional<kd::control::ControlReply> reply;
    if (auto* direct = std::get_if<kd::control::ControlReply>(&outcome)) {
      reply = std::move(*direct);
    } else {
      auto& request = std::get<kd::control::Request>(outcome);
      if (auto text = kd::control::command_log_text(request.command))
        kd::log::info(control_target, "Control command",
                      {kd::log::display("user", client->account), kd::log::display("command", std::move(*text))});
      if (ConnectionCommands::serves(request.command)) {
        ConnectionStep step = co_await own_commands.serve(*client, request.id, request.command, *replies);
        if (std::holds_alternative<connection_step::EndConnection>(step)) break;
        if (auto* now = std::get_if<connection_step::Reply>(&step)) reply = std::move(now->reply);
      } else {
        if (std::holds_alternative<kd::control::cmd::Watch>(request.command)) own_commands.start_watch();
        reply = co_await dispatch_control_command(context, *client, request.id, connection_id, std::move(request.command));
      }
    }
    if (!reply) continue;
    std::string reply_line = reply->line ? std::move(*reply->line) : kd::control::encode_reply_line(*reply);
    // A reply written as text may carry a secret (a pairing code); the line is wiped by the writer.
    if (reply->data_text) kd::control::wipe_string(*reply->data_text);
    if (!co_await send_reply(*writes, queue, *replies, std::move(reply_line))) break;
  }

  // Disconnect: the connection's own tasks first, then its leases, then the writer drains and ends.
  co_await own_commands.end();
  context.supervisor->restore_leases().end_of_connection(connection_id);
  replies.reset();
  (void)co_await writer.wait();
  kd::control::wipe_string(line);
  if (context.connections) context.connections->forget(connection_id);
}

}  // namespace kd::manager

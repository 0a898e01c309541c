// Reading a Runtime's output pipes line by line.
#include "runtime/output_pump.hpp"

#include "kd/text.hpp"
#include "runtime/runtime_line.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kd::manager {

namespace {

// The lines of one read, written to the log together.
class LineBatch {
 public:
  explicit LineBatch(SharedLog& log) : log_(log) { bytes_.reserve(2 * runtime_pump_read_size); }
  void add(std::string_view line) {
    bytes_.append(line);
    bytes_.push_back('\n');
  }
  void flush() {
    if (bytes_.empty()) return;
    log_.write_bytes(bytes_);
    bytes_.clear();
  }

 private:
  SharedLog& log_;
  std::string bytes_;
};

// Logs one line and offers it to the watchers; returns its event, if any.
std::optional<RuntimeEvent> take_line(std::string_view bytes, LineBatch& batch, const LogWatchers& watchers) {
  std::string decoded;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) {
    decoded = utf8_lossy(bytes);
    text = decoded;
  }
  text = strip_trailing_cr(text);
  batch.add(text);
  if (watchers.has_receivers && watchers.send && watchers.has_receivers()) {
    watchers.send(std::make_shared<const std::string>(sanitize_control_chars(text)));
  }
  return recognise_runtime_line(text);
}

void append_capped(std::string& line, std::string_view piece) {
  std::size_t room = runtime_line_max_bytes - std::min(line.size(), runtime_line_max_bytes);
  line.append(piece.substr(0, std::min(room, piece.size())));
}

}  // namespace

awaitable<void> pump_runtime_output(PipeReader pipe, std::shared_ptr<SharedLog> log, RuntimeEventSender events,
                                    LogWatchers watchers) {
  std::array<char, runtime_pump_read_size> buffer;
  std::string line;  // a line that spans reads
  LineBatch batch(*log);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
    if (ec || n == 0) break;
    std::string_view data(buffer.data(), n);
    while (!data.empty()) {
      const void* lf = std::memchr(data.data(), '\n', data.size());
      if (lf == nullptr) {
        append_capped(line, data);
        break;
      }
      auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
      std::string_view whole;
      if (line.empty()) {
        whole = data.substr(0, std::min(length, runtime_line_max_bytes));  // split in place
      } else {
        append_capped(line, data.substr(0, length));
        whole = line;
      }
      std::optional<RuntimeEvent> event = take_line(whole, batch, watchers);
      line.clear();
      data.remove_prefix(length + 1);
      if (event) {
        batch.flush();
        co_await events.send(std::move(*event));
      }
    }
    batch.flush();
  }
  if (!line.empty()) {
    std::optional<RuntimeEvent> event = take_line(line, batch, watchers);
    batch.flush();
    if (event) co_await events.send(std::move(*event));
  }
  co_await events.finish();
}

}  // namespace kd::manager

// Reading a Runtime's output pipes line by line.
#include "runtime/output_pump.hpp"

#include "kd/text.hpp"
#include "runtime/runtime_line.hpp"

#include <algorithm>
#include <memory>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace kd::manager {

namespace {

constexpr int max_reads_without_wait = 8;
// The room a batch keeps while its pump waits for output.
constexpr std::size_t idle_batch_capacity = 4096;

// The lines of one read, written to the log together. Lines that stand unchanged in the read buffer, one
// after the other with their LFs, make one run; a read that is one such run alone is written straight from
// the read buffer, and only reads with changed lines are copied.
class LineBatch {
 public:
  // Nothing is reserved: a project whose Runtime writes little holds little.
  explicit LineBatch(SharedLog& log) : log_(log) {}
  // `followed_by_lf`: the text is a view of the read buffer with its LF right after it.
  void add(std::string_view text, bool followed_by_lf) {
    if (followed_by_lf) {
      if (run_begin_ == nullptr || text.data() != run_end_) {
        end_run();
        run_begin_ = text.data();
      }
      run_end_ = text.data() + text.size() + 1;
      return;
    }
    end_run();
    bytes_.append(text);
    bytes_.push_back('\n');
  }
  // Before the read buffer is reused: a run alone goes to the log from the buffer, without a copy.
  void flush() {
    if (bytes_.empty() && run_begin_ != nullptr) {
      write(std::string_view(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_)));
      run_begin_ = run_end_ = nullptr;
      return;
    }
    end_run();
    if (bytes_.empty()) return;
    write(bytes_);
    bytes_.clear();
  }
  // Before the pump waits: once the output has slowed to small batches, the room an earlier burst took goes
  // back, so that hundreds of quiet projects do not each keep a buffer of their busiest moment. While the
  // batches stay large the room is kept, as the next one will need it again.
  void release_room() {
    if (bytes_.capacity() > idle_batch_capacity && last_batch_bytes_ < idle_batch_capacity) std::string().swap(bytes_);
  }

 private:
  void end_run() {
    if (run_begin_ == nullptr) return;
    bytes_.append(run_begin_, run_end_);
    run_begin_ = run_end_ = nullptr;
  }
  void write(std::string_view bytes) {
    log_.write_bytes(bytes);
    last_batch_bytes_ = bytes.size();
  }

  SharedLog& log_;
  std::string bytes_;
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
  std::size_t last_batch_bytes_ = 0;
};

// The pump's read buffer: twice as large after a read that filled it, back to the first size before a wait
// once a read has come in under that size.
class ReadBuffer {
 public:
  ReadBuffer() : bytes_(new char[runtime_pump_read_size]), size_(runtime_pump_read_size) {}
  asio::mutable_buffer room() { return asio::buffer(bytes_.get(), size_); }
  const char* data() const { return bytes_.get(); }
  // After the read's lines are done with the buffer.
  void after_read(std::size_t n) {
    last_read_ = n;
    if (n == size_ && size_ < runtime_pump_max_read_size) resize(size_ * 2);
  }
  void before_wait() {
    if (size_ > runtime_pump_read_size && last_read_ < runtime_pump_read_size) resize(runtime_pump_read_size);
  }

 private:
  void resize(std::size_t size) {
    bytes_.reset(new char[size]);
    size_ = size;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t last_read_ = 0;
};

// Most Runtime lines are ASCII; checked eight bytes at a time, they need no UTF-8 decoding.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    high |= word;
  }
  for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Logs one line and offers it to the watchers; returns its event, if any.
// `in_place`: the bytes are a view of the read buffer, followed there by their LF.
std::optional<RuntimeEvent> take_line(std::string_view bytes, bool in_place, LineBatch& batch,
                                      const LogWatchers& watchers) {
  std::string decoded;
  std::string_view text = bytes;
  if (!is_ascii(bytes) && !is_valid_utf8(bytes)) {
    decoded = utf8_lossy(bytes);
    text = decoded;
  }
  text = strip_trailing_cr(text);
  batch.add(text, in_place && text.data() == bytes.data() && text.size() == bytes.size());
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
  ReadBuffer buffer;
  std::string line;  // a line that spans reads
  LineBatch batch(*log);
  boost::system::error_code mode_error;
  pipe.non_blocking(true, mode_error);
  int reads_without_wait = 0;
  for (;;) {
    // While the Runtime writes faster than we read, reads are taken at once (and grow), each read's lines
    // going to the log in one write; the pump yields to other tasks at least every few reads.
    boost::system::error_code ec;
    std::size_t n = 0;
    bool taken = false;
    if (reads_without_wait < max_reads_without_wait && !mode_error) {
      n = pipe.read_some(buffer.room(), ec);
      taken = ec != asio::error::would_block;
      ++reads_without_wait;
    }
    if (!taken) {
      batch.release_room();
      buffer.before_wait();
      std::tie(ec, n) = co_await pipe.async_read_some(buffer.room(), as_tuple_awaitable);
      reads_without_wait = 0;
    }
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
      bool in_place = line.empty() && length <= runtime_line_max_bytes;
      if (line.empty()) {
        whole = data.substr(0, std::min(length, runtime_line_max_bytes));  // split in place
      } else {
        append_capped(line, data.substr(0, length));
        whole = line;
      }
      std::optional<RuntimeEvent> event = take_line(whole, in_place, batch, watchers);
      line.clear();
      data.remove_prefix(length + 1);
      if (event) {
        batch.flush();
        co_await events.send(std::move(*event));
      }
    }
    batch.flush();
    buffer.after_read(n);
  }
  batch.flush();
  if (!line.empty()) {
    std::optional<RuntimeEvent> event = take_line(line, false, batch, watchers);
    batch.flush();
    if (event) co_await events.send(std::move(*event));
  }
  co_await events.finish();
}

}  // namespace kd::manager

// Reading a Runtime's output pipes line by line.
#include "runtime/output_pump.hpp"

#include <memory>
#include <optional>
#include <tuple>

namespace kd::manager {

namespace {

constexpr int max_reads_without_wait = 8;

// The pump's read buffer, held only while output comes in: it goes back before each wait for more, so that
// hundreds of quiet projects do not each hold one. A read that fills it makes the next buffer twice as
// large, up to the largest size; a read under the first size takes the next one back to the first size.
class ReadBuffer {
 public:
  asio::mutable_buffer room() {
    if (!bytes_) bytes_.reset(new char[size_]);
    return asio::buffer(bytes_.get(), size_);
  }
  const char* data() const { return bytes_.get(); }
  // After the read's lines are done with the buffer.
  void after_read(std::size_t n) {
    if (n == size_ && size_ < runtime_pump_max_read_size) resize(size_ * 2);
    else if (n < runtime_pump_read_size && size_ > runtime_pump_read_size) resize(runtime_pump_read_size);
  }
  void before_wait() { bytes_.reset(); }

 private:
  void resize(std::size_t size) {
    bytes_.reset();
    size_ = size;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = runtime_pump_read_size;
};

}  // namespace

awaitable<void> pump_runtime_output(PipeReader pipe, std::shared_ptr<SharedLog> log, RuntimeEventSender events,
                                    LogWatchers watchers) {
  ReadBuffer buffer;
  OutputLines lines(*log, std::move(watchers));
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
      // The pipe is empty (not a yield between reads): the buffers go back while the pump waits.
      if (reads_without_wait < max_reads_without_wait || ec == asio::error::would_block) {
        lines.release_room();
        buffer.before_wait();
      }
      reads_without_wait = 0;
      if (!mode_error) {
        // Readiness first, without a buffer; the read follows at once.
        auto [waited] = co_await pipe.async_wait(PipeReader::wait_read, as_tuple_awaitable);
        if (!waited) continue;
        ec = waited;
      } else {
        std::tie(ec, n) = co_await pipe.async_read_some(buffer.room(), as_tuple_awaitable);
      }
    }
    if (ec || n == 0) break;
    lines.start_read(std::string_view(buffer.data(), n));
    while (std::optional<RuntimeEvent> event = lines.next()) co_await events.send(std::move(*event));
    buffer.after_read(n);
  }
  if (std::optional<RuntimeEvent> event = lines.finish()) co_await events.send(std::move(*event));
  co_await events.finish();
}

}  // namespace kd::manager

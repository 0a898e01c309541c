// Splitting a Runtime output pipe's reads into lines, and the plain stretches that skip the look at each.
#include "runtime/output_lines.hpp"

#include "kd/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kd::manager {

namespace {

// The room a batch keeps while its pump waits for output.
constexpr std::size_t idle_batch_capacity = 4096;

// Sixteen bytes looked at together; the compiler maps them onto the machine's vector registers.
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t lane_bytes = sizeof(Lanes);
// The scan stops at the first block of this many bytes that holds something to look at.
constexpr std::size_t block_bytes = 64;
// An LF-free stretch this long may hold a line past runtime_line_max_bytes (the scan counts whole blocks).
constexpr std::size_t long_line_hint = runtime_line_max_bytes - 2 * block_bytes;

Lanes load(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes equal(Lanes v, char c) { return reinterpret_cast<Lanes>(v == static_cast<unsigned char>(c)); }

bool any(Lanes v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The lanes whose byte makes its line need a look of its own: a byte above 127 (UTF-8 to check), a CR (it
// may end the line), the first byte of a pair that recognised lines hold.
Lanes needs_look(Lanes bytes, Lanes next) {
  Lanes look = (bytes & 0x80) | equal(bytes, '\r');
  for (const auto& pair : recognised_line_pairs) look |= equal(bytes, pair[0]) & equal(next, pair[1]);
  return look;
}

bool needs_look(char byte, char next) {
  if ((static_cast<unsigned char>(byte) & 0x80) != 0 || byte == '\r') return true;
  for (const auto& pair : recognised_line_pairs) {
    if (byte == pair[0] && next == pair[1]) return true;
  }
  return false;
}

// Where the first thing to look at lies in `bytes` (which end with an LF): [from, to), from = to = size
// when nothing does. Besides the bytes of needs_look, an LF-free stretch that may hold a line too long to
// keep whole.
struct Spot {
  std::size_t from;
  std::size_t to;
};
Spot first_spot_to_look_at(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t without_lf = 0;
  for (; i + block_bytes < n; i += block_bytes) {  // each byte's next one lies within the bytes
    Lanes look{};
    Lanes lf{};
    for (std::size_t k = 0; k < block_bytes; k += lane_bytes) {
      Lanes here = load(p + i + k);
      look |= needs_look(here, load(p + i + k + 1));
      lf |= equal(here, '\n');
    }
    without_lf = any(lf) ? 0 : without_lf + block_bytes;
    if (any(look) || without_lf >= long_line_hint) return {i, i + block_bytes};
  }
  for (; i < n; ++i) {
    without_lf = p[i] == '\n' ? 0 : without_lf + 1;
    char next = i + 1 < n ? p[i + 1] : '\n';
    if (needs_look(p[i], next) || without_lf >= long_line_hint) return {i, i + 1};
  }
  return {n, n};
}

const char* last_lf(const char* begin, std::size_t size) {
  return size == 0 ? nullptr : static_cast<const char*>(::memrchr(begin, '\n', size));
}

void append_capped(std::string& line, std::string_view piece) {
  std::size_t room = runtime_line_max_bytes - std::min(line.size(), runtime_line_max_bytes);
  line.append(piece.substr(0, std::min(room, piece.size())));
}

}  // namespace

void LineBatch::add(std::string_view text, bool followed_by_lf) {
  if (followed_by_lf) {
    add_run(text.data(), text.data() + text.size() + 1);
    return;
  }
  end_run();
  bytes_.append(text);
  bytes_.push_back('\n');
}

void LineBatch::add_run(const char* begin, const char* end) {
  if (run_begin_ == nullptr || begin != run_end_) {
    end_run();
    run_begin_ = begin;
  }
  run_end_ = end;
}

void LineBatch::flush() {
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

void LineBatch::release_room() {
  if (bytes_.capacity() > idle_batch_capacity && last_batch_bytes_ < idle_batch_capacity) std::string().swap(bytes_);
}

void LineBatch::end_run() {
  if (run_begin_ == nullptr) return;
  bytes_.append(run_begin_, run_end_);
  run_begin_ = run_end_ = nullptr;
}

void LineBatch::write(std::string_view bytes) {
  log_.write_bytes(bytes);
  last_batch_bytes_ = bytes.size();
}

void OutputLines::start_read(std::string_view bytes) {
  data_ = bytes;
  alone_until_ = bytes.data();
}

bool OutputLines::watched() const { return watchers_.has_receivers && watchers_.send && watchers_.has_receivers(); }

void OutputLines::take_plain_stretch() {
  const char* lf = last_lf(data_.data(), data_.size());
  if (lf == nullptr) {  // the start of a line that goes on in the next read
    alone_until_ = data_.data() + data_.size();
    return;
  }
  std::string_view lines(data_.data(), static_cast<std::size_t>(lf + 1 - data_.data()));
  Spot spot = first_spot_to_look_at(lines);
  // The lines wholly before the spot stand as they are.
  const char* plain_end = spot.from == lines.size() ? lf : last_lf(lines.data(), spot.from);
  alone_until_ = lines.data() + spot.to;
  if (plain_end == nullptr) return;
  batch_.add_run(data_.data(), plain_end + 1);
  data_.remove_prefix(static_cast<std::size_t>(plain_end + 1 - data_.data()));
}

std::optional<RuntimeEvent> OutputLines::next() {
  const bool watching = watched();
  while (!data_.empty()) {
    if (!watching && !each_line_ && line_.empty() && data_.data() >= alone_until_) {
      take_plain_stretch();
      continue;
    }
    const void* lf = std::memchr(data_.data(), '\n', data_.size());
    if (lf == nullptr) {
      append_capped(line_, data_);
      data_ = {};
      break;
    }
    auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - data_.data());
    std::string_view whole;
    bool in_place = line_.empty() && length <= runtime_line_max_bytes;
    if (line_.empty()) {
      whole = data_.substr(0, std::min(length, runtime_line_max_bytes));  // split in place
    } else {
      append_capped(line_, data_.substr(0, length));
      whole = line_;
    }
    std::optional<RuntimeEvent> event = take_line(whole, in_place, watching);
    line_.clear();
    data_.remove_prefix(length + 1);
    if (event) {
      batch_.flush();
      return event;
    }
  }
  batch_.flush();
  return std::nullopt;
}

std::optional<RuntimeEvent> OutputLines::finish() {
  batch_.flush();
  if (line_.empty()) return std::nullopt;
  std::optional<RuntimeEvent> event = take_line(line_, false, watched());
  line_.clear();
  batch_.flush();
  return event;
}

// Logs one line and offers it to the watchers; returns its event, if any.
// `in_place`: the bytes are a view of the read buffer, followed there by their LF.
std::optional<RuntimeEvent> OutputLines::take_line(std::string_view bytes, bool in_place, bool watching) {
  std::string decoded;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) {  // ASCII runs are taken eight bytes at a time
    decoded = utf8_lossy(bytes);
    text = decoded;
  }
  text = strip_trailing_cr(text);
  batch_.add(text, in_place && text.data() == bytes.data() && text.size() == bytes.size());
  if (watching) watchers_.send(std::make_shared<const std::string>(sanitize_control_chars(text)));
  return recognise_runtime_line(text);
}

}  // namespace kd::manager

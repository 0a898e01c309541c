// The staged file upload.
#include "publish/routes/staging_upload.hpp"

#include "kd/sha256_stream.hpp"

#include "publish/staging/publish_needs.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/staging/staging_object_file.hpp"
#include "publish/staging/staging_table.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <vector>

namespace kd::manager {

namespace {

using Outcome = Result<nlohmann::json, ApiError>;

// Pieces are gathered up to this size before one write on the blocking pool; two such buffers take turns.
constexpr std::size_t upload_write_bytes = 1048576;
// The most asked of the connection at once. A full buffer takes at least 16 pieces, and the time
// limit and the slowness rule are applied to each of them.
constexpr std::size_t upload_piece_bytes = 65536;

// The same answer for a body that is too long, too short or has the wrong digest.
ApiError mismatch() { return ApiError::of("file_mismatch"); }

}  // namespace

// The fraction of a second is dropped in the client's favour: at 120 s sharp nothing is refused,
// at 120.5 s at least 120 * 8192 = 983,040 bytes must have come, at 121.9 s 991,232.
bool upload_too_slow(std::chrono::steady_clock::duration elapsed, std::uint64_t received) {
  if (elapsed <= upload_grace) return false;
  auto whole_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return received < whole_seconds * upload_min_bytes_per_second;
}

awaitable<Outcome> staging_upload(PublishState& state, const AuthorizedKey& key, std::string_view staging_id,
                                  const std::string& path, std::uint64_t length, RequestBody& body) {
  KD_CO_TRY(std::shared_ptr<Staging> staging, find_staging(state.stagings, key.key_id, staging_id));
  {
    // A verification running on the staging finishes first; it may leave the staging committed.
    auto hold = co_await staging->hold();
    // The hold ends with this block, so the body is received without it and a commit can run
    // meanwhile. That is why the state is checked again before the upload is recorded.
    if (staging->state() != StagingState::open) co_return ApiError::of("staging_not_ready");
  }
  // The path serves just to find the manifest entry; the content is stored under the entry's
  // sha256, so no client text becomes a file name.
  auto index = staging->entry_index(path);
  if (!index) co_return ApiError::of("file_not_expected");
  const ManifestEntry entry = staging->request().manifest[*index];
  if (length != entry.size)
    co_return ApiError::of("file_mismatch", "Content-Length does not match the size in the file list");

  // Claimed after the checks of staging, path and length, so a request that they refuse takes up
  // no upload slot.
  auto claim = state.uploads.claim(key.key_id);
  if (auto* refusal = std::get_if<UploadLimits::Refusal>(&claim)) {
    if (*refusal == UploadLimits::Refusal::per_key)
      co_return ApiError::of("rate_limited",
                             fmt::format("Too many uploads at the same time from this key (at most {})", uploads_per_key));
    co_return ApiError::of("rate_limited", fmt::format("Too many uploads at the same time (at most {})", upload_slot_count));
  }

  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool& pool = state.supervisor->blocking();
  const std::filesystem::path objects = staging->objects_folder();
  if (lacks_space_for(free_disk_space_or_none(objects), length)) co_return ApiError::of("insufficient_storage");

  const auto started = std::chrono::steady_clock::now();
  // The folder descriptor stays open while the part file lives.
  struct OpenPart {
    // Members are destroyed in reverse order, so `part` goes first while `folder` is still open;
    // keep them in this order.
    Directory folder;
    PartFile part;
  };
  auto opened = co_await run_blocking(pool, [&objects]() -> Result<std::shared_ptr<OpenPart>, IoError> {
    KD_TRY(Directory folder, Directory::open(objects));
    KD_TRY(PartFile part, PartFile::create(folder));
    return std::make_shared<OpenPart>(OpenPart{std::move(folder), std::move(part)});
  });
  if (!opened || !*opened) co_return ApiError::of("internal");
  std::shared_ptr<OpenPart> open_part = std::move(**opened);
  PartFile& part = open_part->part;

  // Two buffers: while one is written on the blocking pool, the next is received and hashed into the other.
  // Each write is awaited before its buffer is filled again, and before any return (the part file is
  // removed when it goes out of scope).
  Sha256Stream sha;
  // Counts the whole body over the buffers, while Filled::bytes counts what the current buffer
  // holds.
  std::uint64_t received = 0;
  std::vector<char> receiving(upload_write_bytes);
  std::vector<char> writing(upload_write_bytes);
  // An empty view succeeds at once, which the first round of the loop needs, as nothing has been
  // received yet. A failed pool job and a failed write both give false.
  auto write = [&](std::string_view bytes) -> awaitable<bool> {
    if (bytes.empty()) co_return true;
    auto written = co_await run_blocking(pool, [&part, bytes] { return part.write(bytes); });
    co_return written && *written;
  };
  // Fills `receiving` until it is full or the body ends; gives the bytes it holds and whether the body ended.
  struct Filled {
    std::size_t bytes = 0;
    bool ended = false;
  };
  auto fill = [&]() -> awaitable<Result<Filled, ApiError>> {
    Filled filled;
    while (filled.bytes < receiving.size()) {
      // The last piece is cut to the space left: with 1,000,000 bytes in the buffer, 48,576 are
      // asked for and not 65,536.
      std::size_t room = std::min(upload_piece_bytes, receiving.size() - filled.bytes);
      auto piece = co_await body.read_piece(std::span<char>(receiving.data() + filled.bytes, room), upload_piece_limit);
      if (!piece && piece.error() == RequestBody::Fault::timed_out)
        co_return ApiError::of("bad_request", "The upload timed out");
      if (!piece) co_return ApiError::of("bad_request");
      if (*piece == 0) {
        // The end is known from a read of 0 bytes alone. A body of exactly 1,048,576 bytes fills
        // one buffer with `ended` false, and a second fill gives 0 bytes with `ended` true.
        filled.ended = true;
        break;
      }
      received += *piece;
      if (received > length) co_return mismatch();
      staging->touch(now_unix_ms());
      if (upload_too_slow(std::chrono::steady_clock::now() - started, received))
        co_return ApiError::of("bad_request", "The upload is too slow");
      sha.add(std::string_view(receiving.data() + filled.bytes, *piece));
      filled.bytes += *piece;
    }
    co_return filled;
  };
  std::size_t to_write = 0;
  for (bool ended = false; !ended;) {
    // Both sides run together and the result comes when both are done, so a failure of either is
    // handled with no write in flight. For 2.5 MiB, round one writes nothing and receives 1 MiB,
    // round two writes that and receives the second, round three writes the second and receives
    // the last half, which is written after the loop.
    auto [written, filled] = co_await (write(std::string_view(writing.data(), to_write)) && fill());
    if (!written) co_return ApiError::of("insufficient_storage");
    if (!filled) co_return filled.error();
    ended = filled->ended;
    to_write = filled->bytes;
    // `fill` captured the vector by reference, so after the swap it fills the buffer that has just
    // been written out.
    std::swap(receiving, writing);
  }
  if (!co_await write(std::string_view(writing.data(), to_write))) co_return ApiError::of("insufficient_storage");
  if (received != length) co_return mismatch();

  auto synced = co_await run_blocking(pool, [&part] { return part.sync_and_close(); });
  if (!synced || !*synced) co_return ApiError::of("internal");
  // The digest is compared before store_as, so an object gets its sha256 as a name only when its
  // synced content has that digest.
  if (sha.finish_hex() != entry.sha256) co_return mismatch();
  auto stored = co_await run_blocking(pool, [&part, &entry] { return part.store_as(entry.sha256); });
  if (!stored || !*stored) co_return ApiError::of("internal");
  staging->touch(now_unix_ms());

  // verify_staging works on a copy of the uploaded set and puts it back; without the hold, a
  // digest inserted in between would be overwritten. If a commit has closed the staging during the
  // upload, the file is not recorded and the client gets staging_not_ready.
  auto hold = co_await staging->hold();
  auto remaining = staging->with_data([&](StagingData& d) -> std::optional<std::uint64_t> {
    if (d.state != StagingState::open) return std::nullopt;
    d.uploaded.insert(entry.sha256);
    return missing_files(staging->request().manifest, d.scan, d.uploaded).remaining;
  });
  if (!remaining) co_return ApiError::of("staging_not_ready");
  co_return nlohmann::json{{"remaining", *remaining}};
}

}  // namespace kd::manager

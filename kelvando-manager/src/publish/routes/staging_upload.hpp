// Receiving one file of a staging: PUT staging/(id)/file?path=.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/routes/request_frame.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::chrono::seconds upload_piece_limit{60};
inline constexpr std::chrono::seconds upload_grace{120};
inline constexpr std::uint64_t upload_min_bytes_per_second = 8192;

// The file of the manifest entry at `path` (byte for byte), `length` bytes announced: streamed into a new
// `<16 hex>.part` of the staging's objects folder while it is hashed, synced and renamed to its sha256.
// `{"remaining": n}`, or the upload's error; nothing of a failed upload stays on disk.
awaitable<Result<nlohmann::json, ApiError>> staging_upload(PublishState& state, const AuthorizedKey& key,
                                                           std::string_view staging_id, const std::string& path,
                                                           std::uint64_t length, RequestBody& body);

// The slow-upload rule: past 120 s, fewer bytes than 8,192 for each whole second so far.
bool upload_too_slow(std::chrono::steady_clock::duration elapsed, std::uint64_t received);

}  // namespace kd::manager

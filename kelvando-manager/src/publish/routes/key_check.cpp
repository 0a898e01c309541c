// Checking an IDE key and saving the key list.
#include "publish/routes/key_check.hpp"

#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "publish/state/publish_files.hpp"
#include "versions/folder_build.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::manager {

namespace {

// Compares every character whatever the earlier ones were.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // The caller passes SHA-256 hex texts, so a difference in length tells nothing about the secret
  // itself.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Each differing bit stays set: 'a' (0x61) against 'c' (0x63) leaves 0x02, and no later equal
  // character can clear it.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The limiter's answer is dropped because the refusal is already decided; the count takes effect
// at the is_limited test of a later request.
void record_failure(PublishState& state, std::string_view client) {
  (void)state.key_failure_limiter.check_and_record(client, key_failure_limit);
}

// The first record with the id; later ones with the same id are never looked at.
template <class Keys>
auto first_with_id(Keys& keys, std::string_view key_id) -> decltype(&keys.front()) {
  // A record whose id is not 16 characters long never matches, even when the same text is asked
  // for.
  auto it = std::find_if(keys.begin(), keys.end(),
                         [&](const KeyRecord& k) { return k.key_id.size() == 16 && k.key_id == key_id; });
  // The pointer goes into the caller's vector, so it may be used only under the state lock and
  // before the list changes.
  return it == keys.end() ? nullptr : &*it;
}

}  // namespace

Result<AuthorizedKey, ApiError> authorize_publish_key(PublishState& state, std::optional<std::string_view> authorization,
                                                      std::string_view client) {
  return authorize_publish_key(state, authorization, client, static_cast<std::int64_t>(unix_millis_now()));
}

Result<AuthorizedKey, ApiError> authorize_publish_key(PublishState& state, std::optional<std::string_view> authorization,
                                                      std::string_view client, std::int64_t now_ms) {
  // Comes before parsing and hashing, so a limited client is refused even with a right key.
  if (state.key_failure_limiter.is_limited(client, key_failure_limit)) return ApiError::of("rate_limited");
  auto header = authorization ? parse_key_header(*authorization) : std::nullopt;
  if (!header) {
    record_failure(state, client);
    return ApiError::of("unauthorized");
  }
  // Hashed before the lock is taken, which keeps the work under the shared mutex short.
  std::string secret_hash = sha256_hex(header->secret);

  auto held = state.lock();
  KeyRecord* record = first_with_id(held->keys, header->key_id);
  // An unknown id and a wrong secret get the same answer; key_revoked is told only to a client
  // that has shown the right secret.
  if (record == nullptr || !constant_time_equal(record->secret_sha256, secret_hash)) {
    record_failure(state, client);
    return ApiError::of("unauthorized");
  }
  if (record->revoked_ms) {
    record_failure(state, client);
    return ApiError::of("key_revoked");
  }
  bool save = !record->last_used_ms || now_ms - *record->last_used_ms > last_used_save_interval_ms;
  record->last_used_ms = now_ms;
  // Copied out because record must not be used once the lock is released for the save.
  AuthorizedKey key{record->key_id, record->key_name, record->scopes};
  if (save) {
    std::vector<KeyRecord> copy = held->keys;
    // List and generation are taken under one lock, so a higher number means a newer list. The
    // file is written after the unlock, and a failed save is logged without refusing the request.
    std::uint64_t generation = ++held->keys_generation;
    held.unlock();
    if (auto saved = save_keys_file(state, copy, generation); !saved)
      kd::log::warn(publish_target, fmt::format("Cannot save the IDE keys ({})", saved.error().text()));
  }
  // A right key without the scope is refused but not counted as a key failure.
  if (std::find(key.scopes.begin(), key.scopes.end(), publish_scope) == key.scopes.end())
    return ApiError::of("forbidden");
  return key;
}

bool is_key_active(PublishState& state, std::string_view key_id) {
  auto held = state.lock();
  const KeyRecord* record = first_with_id(held->keys, key_id);
  return record != nullptr && record->active();
}

Result<void, IoError> save_keys_file(PublishState& state, const std::vector<KeyRecord>& keys, std::uint64_t generation) {
  std::lock_guard writer(state.keys_writer);
  // With copies 7 and 8 in flight, if 8 is written first, 7 finds 7 <= 8 and returns success
  // without putting the older list back.
  if (generation <= state.keys_written_generation) return {};
  auto text = keys_file_text(keys);
  if (!text) return IoError::of_kind(IoKind::invalid_data, text.error().text());
  KD_CHECK(write_publish_file(state.publish_folder / keys_file_name, *text));
  state.keys_written_generation = generation;
  return {};
}

}  // namespace kd::manager

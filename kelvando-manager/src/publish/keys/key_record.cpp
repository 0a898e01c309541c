// Reading and writing keys.json, and the Authorization header grammar.
#include "publish/keys/key_record.hpp"

#include "kd/json_read.hpp"
#include "kd/json_write.hpp"
#include "publish/keys/pairing_proof.hpp"

namespace kd::manager {

namespace {

// Converts key records between memory and the text of keys.json, gives the view of a record
// without its secret hash, and splits an Authorization value into key id and secret. Reading
// checks the shape of the text first and then filters the records by their contents. The functions
// work only on the values passed to them and share no state, so loading, saving and locking are up
// to the caller.
template <class T>
json::Ordered optional_json(const std::optional<T>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// The first member that is missing or of the wrong type ends the read with its error, which
// parse_keys_file passes on: one such record fails the whole file.
Result<KeyRecord, json::JsonError> read_key_record(const json::Value& v) {
  KD_TRY(auto f, json::Fields::open(v, "struct KeyRecord",
                                    {"keyId", "keyName", "machine", "user", "scopes", "secretSha256", "createdMs",
                                     "lastUsedMs", "revokedMs"}));
  KeyRecord k;
  KD_TRY(k.key_id, f.required<std::string>("keyId"));
  KD_TRY(k.key_name, f.required<std::string>("keyName"));
  KD_TRY(k.machine, f.required<std::string>("machine"));
  KD_TRY(k.user, f.required<std::string>("user"));
  KD_TRY(k.scopes, f.required<std::vector<std::string>>("scopes"));
  KD_TRY(k.secret_sha256, f.required<std::string>("secretSha256"));
  KD_TRY(k.created_ms, f.required<std::int64_t>("createdMs"));
  KD_TRY(k.last_used_ms, f.optional<std::int64_t>("lastUsedMs"));
  KD_TRY(k.revoked_ms, f.optional<std::int64_t>("revokedMs"));
  return k;
}

}  // namespace

Result<std::vector<KeyRecord>, json::JsonError> parse_keys_file(std::string_view text) {
  KD_TRY(json::Value v, json::parse(text));
  const json::Value* list = nullptr;
  // Two layouts are accepted: an array of version and list, or an object with both names. The
  // version must be a valid number, but its value selects nothing.
  if (v.is_array()) {
    if (v.as_array().size() != 2) return json::invalid_value(v, "tuple struct KeysFile with 2 elements");
    KD_TRY(std::uint32_t version, json::read<std::uint32_t>(v.as_array()[0]));
    (void)version;
    list = &v.as_array()[1];
  } else {
    KD_TRY(auto f, json::Fields::open(v, "struct KeysFile", {"version", "keys"}));
    KD_TRY(std::uint32_t version, f.required<std::uint32_t>("version"));
    (void)version;
    list = f.find("keys");
    if (list == nullptr) return f.missing("keys");
  }
  if (!list->is_array()) return json::invalid_type(*list, "a sequence");
  std::vector<KeyRecord> keys;
  for (const json::Value& item : list->as_array()) {
    KD_TRY(KeyRecord k, read_key_record(item));
    // Unlike a malformed member, a badly formed id or hash, or a record past the limit, is skipped
    // without an error. A file later written from this list no longer holds the skipped records.
    if (keys.size() < max_key_records && is_lower_hex_digits(k.key_id, 16) && is_lower_hex_digits(k.secret_sha256, 64))
      keys.push_back(std::move(k));
  }
  return keys;
}

Result<std::string, ErrorText> keys_file_text(const std::vector<KeyRecord>& keys) {
  json::Ordered list = json::Ordered::array();
  for (const KeyRecord& k : keys) {
    json::Ordered o = json::Ordered::object();
    o["keyId"] = k.key_id;
    o["keyName"] = k.key_name;
    o["machine"] = k.machine;
    o["user"] = k.user;
    o["scopes"] = k.scopes;
    o["secretSha256"] = k.secret_sha256;
    o["createdMs"] = k.created_ms;
    o["lastUsedMs"] = optional_json(k.last_used_ms);
    o["revokedMs"] = optional_json(k.revoked_ms);
    list.push_back(std::move(o));
  }
  json::Ordered file = json::Ordered::object();
  file["version"] = 1;
  file["keys"] = std::move(list);
  return json::to_pretty_text(file);
}

// The secret hash is left out on purpose of the members below; a new field of KeyRecord appears
// here only when added by hand, at its place in the byte order.
json::Ordered public_key_json(KeyRecord k) {
  // Appended in byte order of the keys, so that the value reads the same whichever way it is written; each
  // member is appended without the look-up of operator[], as a status holds up to 256 of these.
  json::Ordered::object_t o;
  o.reserve(8);
  o.emplace_back("createdMs", k.created_ms);
  o.emplace_back("keyId", std::move(k.key_id));
  o.emplace_back("keyName", std::move(k.key_name));
  o.emplace_back("lastUsedMs", optional_json(k.last_used_ms));
  o.emplace_back("machine", std::move(k.machine));
  o.emplace_back("revokedMs", optional_json(k.revoked_ms));
  o.emplace_back("scopes", std::move(k.scopes));
  o.emplace_back("user", std::move(k.user));
  return json::Ordered(std::move(o));
}

void remove_key_by_id(std::vector<KeyRecord>& keys, std::string_view key_id) {
  std::erase_if(keys, [&](const KeyRecord& k) { return k.key_id == key_id; });
}

KeyRecord remove_key_at(std::vector<KeyRecord>& keys, std::size_t index) {
  // The index must be below the size. The record is moved out first, because erase shifts the
  // later ones down over its slot.
  KeyRecord removed = std::move(keys[index]);
  keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

std::optional<KeyHeader> parse_key_header(std::string_view value) {
  constexpr std::string_view scheme = "KdKey ";
  constexpr std::size_t id_length = 16, secret_length = 43;
  // The exact length, 6 + 16 + 1 + 43 = 66, is tested first, which keeps the fixed offsets below
  // in range: the id starts at 6, the colon is at 22 and the secret starts at 23.
  if (value.size() != scheme.size() + id_length + 1 + secret_length) return std::nullopt;
  if (value.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view id = value.substr(scheme.size(), id_length);
  if (!is_lower_hex_digits(id, id_length) || value[scheme.size() + id_length] != ':') return std::nullopt;
  std::string_view secret = value.substr(scheme.size() + id_length + 1);
  if (!is_base64url_32(secret)) return std::nullopt;
  return KeyHeader{id, secret};
}

}  // namespace kd::manager

// Reading, writing and creating the version record of a project.
#include "versions/record.hpp"

#include "kd/atomic_file.hpp"
#include "kd/directory.hpp"
#include "kd/hex.hpp"
#include "kd/json_read.hpp"
#include "kd/json_write.hpp"
#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "kd/unique_fd.hpp"
#include "versions/version_record_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Moves a project's version record between its JSON file and a VersionRecord. Reading goes from an
// open descriptor through a type and size check to the strict parser; writing goes from the record
// to text to an atomic replacement of the file. ensure_version_record joins the two, writing an
// initial record only when the load found none. The plain functions take no lock, and the _locked
// ones wrap them in the version-record lock, so a caller that already holds it uses the plain
// ones.
constexpr mode_t record_file_mode = 0640;

// These words must match publish_kind_word one for one: a record written with a word that is
// absent here would fail to parse, and load_version_record would then report no record.
Result<PublishKind, json::JsonError> read_kind(const json::Value& v) {
  return json::read_enum<PublishKind>(v, {{"initial", PublishKind::initial},
                                          {"publish", PublishKind::publish},
                                          {"rollback", PublishKind::rollback},
                                          {"local", PublishKind::local}});
}

// A missing publishedBy and a null one both give no key. Any other value must open as an object
// with both strings, so a half-filled key fails the whole record.
Result<std::optional<KeyRef>, json::JsonError> read_key_ref(const json::Fields& fields) {
  const json::Value* v = fields.find("publishedBy");
  if (v == nullptr || v->is_null()) return std::optional<KeyRef>{};
  KD_TRY(auto key, json::Fields::open(*v, "struct KeyRef", {"keyId", "keyName"}));
  KeyRef ref;
  KD_TRY(ref.key_id, key.required<std::string>("keyId"));
  KD_TRY(ref.key_name, key.required<std::string>("keyName"));
  return std::optional<KeyRef>(std::move(ref));
}

// An empty optional becomes null instead of a left-out key, so the file has the same nine keys for
// every record.
template <class T>
json::Ordered optional_json(const std::optional<T>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

std::string_view publish_kind_word(PublishKind kind) {
  switch (kind) {
    case PublishKind::initial: return "initial";
    case PublishKind::publish: return "publish";
    case PublishKind::rollback: return "rollback";
    case PublishKind::local: return "local";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "initial";
}

bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && is_lower_hex(text);
}

Result<VersionRecord, json::JsonError> parse_version_record(std::string_view text) {
  KD_TRY(json::Value doc, json::parse(text));
  KD_TRY(auto fields, json::Fields::open(doc, "struct VersionRecord",
                                         {"seq", "kdpSha256", "builtAt", "publishedAtMs", "publishedBy", "kind", "note",
                                          "folderSha256", "contentSeq"}));
  VersionRecord r;
  KD_TRY(r.seq, fields.required<std::uint64_t>("seq"));
  KD_TRY(r.kdp_sha256, fields.required<std::string>("kdpSha256"));
  KD_TRY(r.built_at, fields.optional<std::string>("builtAt"));
  KD_TRY(r.published_at_ms, fields.required<std::int64_t>("publishedAtMs"));
  KD_TRY(r.published_by, read_key_ref(fields));
  KD_TRY(r.kind, fields.required_with("kind", read_kind));
  KD_TRY(r.note, fields.optional<std::string>("note"));
  KD_TRY(r.folder_sha256, fields.optional<std::string>("folderSha256"));
  KD_TRY(r.content_seq, fields.optional<std::uint64_t>("contentSeq"));
  // Runs after all fields are read, so a missing field or wrong type is reported before a bad
  // hash. folderSha256 has no such check and is taken as it stands.
  if (!is_lower_hex_sha256(r.kdp_sha256))
    return json::JsonError("kdpSha256 is not 64 lower-case hex digits", doc.position());
  return r;
}

Result<std::string, ErrorText> version_record_text(const VersionRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["seq"] = r.seq;
  o["kdpSha256"] = r.kdp_sha256;
  o["builtAt"] = optional_json(r.built_at);
  o["publishedAtMs"] = r.published_at_ms;
  if (r.published_by) {
    json::Ordered by = json::Ordered::object();
    by["keyId"] = r.published_by->key_id;
    by["keyName"] = r.published_by->key_name;
    o["publishedBy"] = std::move(by);
  } else {
    o["publishedBy"] = nullptr;
  }
  o["kind"] = publish_kind_word(r.kind);
  o["note"] = optional_json(r.note);
  o["folderSha256"] = optional_json(r.folder_sha256);
  o["contentSeq"] = optional_json(r.content_seq);
  return json::to_pretty_text(o);
}

Result<std::optional<VersionRecord>, IoError> load_version_record(const ProjectStateDir& state_dir) {
  const fs::path path = state_dir.version_record();
  using None = std::optional<VersionRecord>;
  // Non-blocking, so that a FIFO put in its place opens at once and is refused as no file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int code = errno;
    IoError e = IoError::from_errno(code);
    // O_NOFOLLOW makes a link fail with ELOOP. Failures outside this list, such as a denied
    // permission, go back as errors, which stops ensure_version_record from writing over a record
    // it could not see.
    if (e.is_not_found() || code == ELOOP || code == ENXIO) return None{};  // missing, a link, a socket
    return e;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so type and size belong to the very file that is
  // read below, even if the path is replaced in between.
  if (::fstat(file.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > version_record_size_limit) return None{};

  // Asks for one byte more than the limit to tell a file at the limit from a larger one: 65536
  // bytes are still parsed, 65537 are refused.
  KD_TRY(std::string text,
         read_up_to(file.get(), version_record_size_limit + 1, static_cast<std::uint64_t>(st.st_size)));
  if (text.size() > version_record_size_limit) return None{};  // it grew past the limit while being read
  auto record = parse_version_record(text);
  // The parse error is dropped here: broken content counts as no record, so ensure_version_record
  // replaces such a file with an initial record.
  if (!record) return None{};
  return None(std::move(*record));
}

std::optional<VersionRecord> read_version_record(const ProjectStateDir& state_dir) {
  auto loaded = load_version_record(state_dir);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

Result<void, IoError> write_version_record(const ProjectStateDir& state_dir, const VersionRecord& record) {
  std::error_code ec;
  fs::create_directories(state_dir.path(), ec);
  if (ec) return IoError::from_errno(ec.value());
  // The text is complete before the file is touched, so a record that cannot be turned into JSON
  // leaves the old file in place.
  auto text = version_record_text(record);
  if (!text) return IoError::of_kind(IoKind::invalid_data, text.error().text());
  return write_owned_file_atomically(state_dir.version_record(), *text, record_file_mode);
}

Result<VersionRecord, IoError> ensure_version_record(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                                                     const std::optional<std::string>& built_at,
                                                     const std::optional<std::string>& folder_sha256) {
  KD_TRY(auto existing, load_version_record(state_dir));
  if (existing) return std::move(*existing);
  VersionRecord initial;
  initial.seq = 0;
  initial.kdp_sha256 = std::string(kdp_sha256);
  initial.built_at = built_at;
  initial.published_at_ms = static_cast<std::int64_t>(unix_millis_now());
  initial.kind = PublishKind::initial;
  initial.folder_sha256 = folder_sha256;
  // After a failed write the next call finds no record again and builds another initial one with
  // its own time.
  if (auto written = write_version_record(state_dir, initial); !written)
    kd::log::warn(record_target, "Cannot write the publish version record (" + written.error().text() + ")");
  return initial;
}

// The lock covers the read alone. The record may have changed by the time the caller looks at it,
// so the result is no base for a later write.
std::optional<VersionRecord> read_version_record_locked(const ProjectStateDir& state_dir) {
  std::lock_guard guard(version_record_lock());
  return read_version_record(state_dir);
}

Result<VersionRecord, IoError> ensure_version_record_locked(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                                                            const std::optional<std::string>& built_at) {
  std::lock_guard guard(version_record_lock());
  return ensure_version_record(state_dir, kdp_sha256, built_at, std::nullopt);
}

}  // namespace kd::manager

// Loading the publish state: folder, settings, keys, server id, TLS identity, audit log, server name.
#include "publish/state/publish_state.hpp"

#include "kd/hex.hpp"
#include "kd/log.hpp"
#include "kd/win/security.hpp"
#include "kd/text.hpp"
#include "publish/base/display_text.hpp"
#include "publish/state/publish_files.hpp"
#include "publish/state/tls_identity.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Builds the shared PublishState at start-up from the publish folder and the caller's inputs.
// publish_load_state prepares the folder first, since the files it then reads or creates live
// there, and makes the state object after the steps that can refuse the load. A missing settings
// or keys file gives defaults, while an unreadable or invalid one ends the load with a text that
// names the step. The guarded fields are filled last, under the state's lock.
ErrorText lead_error(std::string_view lead, const IoError& error) {
  return ErrorText::of(fmt::format("{} ({})", lead, error.text()));
}

Result<void, IoError> prepare_publish_folder(const fs::path& folder) {
  // Creating first and looking afterwards leaves no gap between a test and the creation. The
  // parent must exist already, as mkdir makes one level.
  if (::mkdir(folder.c_str(), 0700) == 0) return win::restrict_folder_to_admins_and_self(folder);
  if (errno != EEXIST) return IoError::last();
  struct stat st;
  // A link to a folder is refused too, because lstat reports the link itself.
  if (::lstat(folder.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) return IoError::of_kind(IoKind::invalid_input, fmt::format("{} is not a folder", folder.string()));
  return {};
}

Result<PublishSettings, IoError> load_settings(const fs::path& path) {
  KD_TRY(auto text, read_file_limited(path, publish_record_size_limit));
  if (!text) return PublishSettings{};
  auto settings = parse_publish_settings(*text);
  if (!settings) return invalid_file(path, settings.error());
  return *settings;
}

Result<std::vector<KeyRecord>, IoError> load_keys(const fs::path& path) {
  KD_TRY(auto text, read_file_limited(path, publish_record_size_limit));
  if (!text) return std::vector<KeyRecord>{};
  auto keys = parse_keys_file(*text);
  if (!keys) return invalid_file(path, keys.error());
  return std::move(*keys);
}

Result<std::string, IoError> load_or_create_server_id(const fs::path& path) {
  KD_TRY(auto text, read_file_limited(path, publish_record_size_limit));
  if (text) {
    auto id = parse_server_file(*text);
    if (!id) return invalid_file(path, id.error());
    // A record that parses but holds a malformed id falls through and is replaced; one that does
    // not parse is an error and stays on disk.
    if (is_server_id(*id)) return std::move(*id);
  }
  // 16 random bytes, at two digits each, give the 32 that is_server_id asks for.
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return IoError::of_kind(IoKind::other, "no random bytes for the server id");
  std::string id = to_hex(random);
  // Stored before it is returned, so that the next start finds the same id.
  KD_CHECK(write_publish_file(path, server_file_text(id)));
  return id;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name cut to fit is still terminated. A failure gives an empty
  // name, which publish_server_name turns into the default.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string publish_server_name(std::string_view host) {
  // Trimmed before the cleaning so that outer blanks do not use up the length limit, and again
  // after it, as the cleaned text may still end in a blank.
  std::string cleaned = sanitize_display_text(trim_ascii_space(host), server_name_max_chars);
  std::string_view trimmed = trim_ascii_space(cleaned);
  return trimmed.empty() ? std::string(default_server_name) : std::string(trimmed);
}

Result<std::shared_ptr<PublishState>, ErrorText> publish_load_state(PublishLoadInputs in) {
  const fs::path data_dir = in.supervisor->config().data_dir;
  const fs::path folder = data_dir / publish_folder_name;
  if (auto r = prepare_publish_folder(folder); !r) return lead_error("Cannot create the publish folder", r.error());

  auto settings = load_settings(folder / settings_file_name);
  if (!settings) return lead_error("Cannot read the publish settings", settings.error());
  auto keys = load_keys(folder / keys_file_name);
  if (!keys) return lead_error("Cannot read the IDE keys", keys.error());
  auto server_id = load_or_create_server_id(folder / server_file_name);
  if (!server_id) return lead_error("Cannot create the server id", server_id.error());
  KD_TRY(TlsIdentity tls, load_tls_identity(folder));

  auto state = std::make_shared<PublishState>();
  state->publish_folder = folder;
  state->staging_root = folder / "staging";
  state->stagings.root = state->staging_root;
  // Captures a plain pointer to the table: the function is a member of the same state, so a
  // shared_ptr here would keep the state alive for ever. A copy of the function must not outlive
  // the state.
  state->remove_key_stagings = [table = &state->stagings](std::string_view key_id) {
    remove_key_stagings(*table, key_id);
  };
  state->remove_project_stagings = [table = &state->stagings](std::string_view project_id) {
    remove_project_stagings(*table, project_id);
  };
  state->server_id = std::move(*server_id);
  state->fingerprint = std::move(tls.fingerprint);
  state->tls = std::move(tls.tls);
  state->supervisor = std::move(in.supervisor);
  state->shutdown = std::move(in.shutdown);
  state->port_override = in.port_override;
  state->loopback = in.loopback;

  auto audit = RotatingFile::open(data_dir / "logs" / audit_log_file_name, audit_log_limit, audit_log_keep);
  if (audit)
    state->audit_log.attach(std::move(*audit));
  else
    kd::log::warn(publish_target, fmt::format("Cannot open the publish audit log ({})", audit.error().text()));

  state->server_name = publish_server_name(host_name());
  auto held = state->lock();
  held->keys = std::move(*keys);
  // The port from the file, not the override, which effective_port applies on top: saved 8446 with
  // override 9000 gives 9000.
  held->saved_port = settings->port;
  held->enabled = settings->enabled;
  return state;
}

}  // namespace kd::manager

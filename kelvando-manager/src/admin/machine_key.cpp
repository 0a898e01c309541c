// Making sure the machine key exists, through the one protect operation that creates it on first use, and
// that the service's group can read it.
#include "admin/machine_key.hpp"

#include "kd/win/accounts.hpp"
#include "kd/win/dpapi.hpp"
#include "kd/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kd::manager::admin {

namespace {

// The label of the throw-away protect that brings the key into being; nothing protected with it is kept.
constexpr std::string_view install_probe_label = "kelvando-manager install: machine key";

// A key that db-init made before the service's group existed belongs to root's group; it moves to the
// service's group, which must read it.
Result<void, IoError> give_key_to_service_group() {
  KD_TRY(auto group, win::find_group(win::service_user_name));
  if (!group) return {};
  UniqueFd key(::open(win::machine_key_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!key.valid()) return IoError::last();
  struct stat st {};
  if (::fstat(key.get(), &st) != 0) return IoError::last();
  if (st.st_gid == 0 && ::fchown(key.get(), 0, group->id) != 0) return IoError::last();
  return {};
}

}  // namespace

Result<void, ErrorText> ensure_machine_key() {
  auto probe = win::dpapi_transform("", install_probe_label, /*local_machine=*/true, /*protect=*/true);
  if (!probe) {
    return ErrorText::of(
        fmt::format("Cannot create the machine key {} ({})", win::machine_key_path().string(), probe.error().text()));
  }
  if (::geteuid() == 0) {
    if (auto moved = give_key_to_service_group(); !moved) {
      return ErrorText::of(fmt::format("Cannot give the machine key {} to the group {} ({})",
                                       win::machine_key_path().string(), win::service_user_name, moved.error().text()));
    }
  }
  return {};
}

}  // namespace kd::manager::admin

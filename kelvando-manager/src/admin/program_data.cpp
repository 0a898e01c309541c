// Creating the secured base folder /var/lib/kelvando.
#include "admin/program_data.hpp"

#include "kd/win/security.hpp"

#include <fmt/format.h>

namespace kd::manager::admin {

// Builds the base folder's path from the header's constant and creates that folder through the
// platform library with the header's access list, turning a failure into a message that names the
// path.
std::filesystem::path program_data_base_dir() { return std::filesystem::path(std::string(program_data_base_folder)); }

Result<void, ErrorText> create_program_data_base_dir() {
  std::filesystem::path base = program_data_base_dir();
  auto created = win::create_folder_secured(base, program_data_base_sddl);
  if (!created) return ErrorText::of(fmt::format("cannot protect {} ({})", base.string(), created.error().text()));
  return {};
}

}  // namespace kd::manager::admin

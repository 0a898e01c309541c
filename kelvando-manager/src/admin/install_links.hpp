// The link refusal used before install writes into a folder, and the base folder /var/lib/kelvando.
#pragma once

#include "kd/result.hpp"

#include <filesystem>
#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view program_data_base_folder = "/var/lib/kelvando";
// Owner root; root full access, everybody else read and search; protected.
inline constexpr std::string_view program_data_base_sddl =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Refuses a path that is a symbolic link; a missing path passes.
Result<void, ErrorText> refuse_link_for_install(const std::filesystem::path& path);

std::filesystem::path program_data_base_dir();
// Creates /var/lib/kelvando (and its parents) with its owner and access list.
Result<void, ErrorText> create_program_data_base_dir();

}  // namespace kd::manager::admin

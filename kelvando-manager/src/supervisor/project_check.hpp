// The project check: whether a project folder can run, and what the Manager reads from it to show and run it.
#pragma once

#include "base/control_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

struct CheckedProject {
  std::string uuid;                     // the project id from the project file's meta table
  std::string name;                     // the project folder's name
  std::string folder;                   // the canonical project folder in display form
  std::string kdp_sha256;               // of the project file as stored
  std::string built_at;                 // from pages/build.json
  std::optional<std::string> cert_sha256;  // of the HTTPS certificate's DER bytes, when it can be read
  bool https = false;
  std::uint16_t https_port = 443;
  std::uint16_t http_port = 80;
  bool uploads = false;
  bool report_output = false;
  std::uint8_t auto_open_browser = 1;
};

// Blocking: lists the folder, opens and loads the project, checks that it lies on a local file system and
// that its pages are built from this project file, and reads the certificate fingerprint. Nothing is logged.
Result<CheckedProject, ControlError> check_project_folder(std::string_view folder);

struct ProjectStatus;
// What a check tells a status: name, ports and URL, uploads and report output.
void apply_project_info(ProjectStatus& status, const CheckedProject& checked);

// A path as text for users, without a leading "\\?\" (which paths on this system never carry).
std::string display_path(const std::filesystem::path& path);

// The SHA-256 of the first CERTIFICATE section of a PEM file, or none when it cannot be read (a missing,
// linked, special or oversized file, a malformed section, no certificate).
std::optional<std::string> certificate_fingerprint(const std::filesystem::path& pem_file);

}  // namespace kd::manager

// The project's settings from the `settings` table, with their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::project {

struct ProjectSettings {
  std::vector<std::string> allowedHostNames;  // at most 100
  std::string certificateFile;
  std::string keyFile;
  std::string rootCertificateFile;
  std::string runtimeDatabaseHost = "localhost";
  std::string runtimeAdminUserName = "admin";
  std::optional<std::string> runtimeAdminPasswordHash;  // an scrypt hash string
  std::uint32_t passwordMinLength = 8;
  std::uint32_t passwordExpiryDays = 0;
  std::uint32_t loginLockoutAttempts = 5;
  std::uint32_t loginLockoutMinutes = 15;
  bool passwordRequireUppercase = false;
  bool passwordRequireLowercase = false;
  bool passwordRequireDigit = true;
  bool passwordRequireSymbol = false;
  std::uint16_t httpPort = 80;
  std::uint16_t httpsPort = 443;
  std::uint16_t runtimeDatabasePort = 5433;
  bool httpsActive = false;
  bool requireSignInToWrite = false;
  bool autoClearAlarms = false;
  bool notifyFreeAddresses = false;
  bool allowAnonymousApiEndpoints = false;
  bool runtimeAdminChangePassword = true;
  std::uint8_t autoOpenBrowser = 1;  // 0, 1 or 2
};

// The settings of a project whose `settings` table is empty.
inline ProjectSettings default_project_settings() { return ProjectSettings{}; }

}  // namespace kd::project

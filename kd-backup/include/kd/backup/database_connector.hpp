// The backup's database interface on the Kelvando Database client: sessions as the administrator role.
#pragma once

#include "kd/backup/backup_database.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/backup/secret_text.hpp"

#include <string>

namespace kd::backup {

class KelvandoDatabaseConnector final : public BackupDbConnector {
 public:
  KelvandoDatabaseConnector(std::string user, SecretText password);
  awaitable<Result<std::unique_ptr<BackupDbSession>, DbConnectFailure>> connect(DbTarget target,
                                                                                std::string database) override;

 private:
  std::string user_;
  SecretText password_;
};

// The connector of the Manager: the role kelvando_admin with the password built from the machine key.
Result<KelvandoDatabaseConnector, BackupError> administrator_connector();

}  // namespace kd::backup

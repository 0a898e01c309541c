// The validated content of a project database.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/project/model/alarms.hpp"
#include "kd/project/model/annotation_types.hpp"
#include "kd/project/model/api_keys.hpp"
#include "kd/project/model/auth.hpp"
#include "kd/project/model/comm.hpp"
#include "kd/project/model/data_sources.hpp"
#include "kd/project/model/languages.hpp"
#include "kd/project/model/meta.hpp"
#include "kd/project/model/notifications.hpp"
#include "kd/project/model/reports.hpp"
#include "kd/project/model/scripts.hpp"
#include "kd/project/model/settings.hpp"
#include "kd/project/model/trends.hpp"
#include "kd/project/model/upload_items.hpp"

#include <cstdint>
#include <vector>

namespace kd::project {

// The parts in the order the loader reads them.
struct ProjectModel {
  ProjectMeta meta;
  ProjectSettings settings;
  std::vector<DeviceGroup> deviceGroups;
  std::vector<Device> devices;
  std::vector<Tag> tags;
  ProjectAuth auth;
  std::vector<Trend> trends;
  ProjectAlarms alarms;
  ProjectScripts scripts;
  std::vector<ApiKey> apiKeys;
  ProjectDataSources dataSources;
  std::vector<FileUploader> uploadItems;
  std::vector<Report> reports;
  std::vector<Language> languages;
  std::vector<AnnotationType> annotationTypes;
  Notifications notifications;
  std::vector<Problem> warnings;  // what the load dropped or replaced by a default
  std::uint64_t screenCount = 0;
};

}  // namespace kd::project

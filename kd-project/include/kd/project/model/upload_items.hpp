// File Uploader items of the project model: the screen items through which users of the pages upload files.
#pragma once

#include "kd/json_value.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kd::project {

struct FileUploader {
  std::string id;        // the screen item id: 1 to 64 ASCII letters, digits and "_"
  std::string screenId;  // 1 to 128 bytes; whether the screen exists is not checked
  std::optional<json::Value> props;  // the item's settings object as stored; none when it cannot be read
};

}  // namespace kd::project

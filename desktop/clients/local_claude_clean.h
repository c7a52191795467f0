// The clean-up of local Claude client state the user ticked in the clean-up view.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::clients {

class LocalClaudeCleaner {
 public:
  virtual ~LocalClaudeCleaner() = default;
  // Backs up and cleans the items; {"report", "blocked"}. `labels` maps id -> label text.
  virtual std::expected<json::Value, settings::AppError> clean_local_claude(const json::Array& ids,
                                                                            const json::Object& labels,
                                                                            const json::Object& options) = 0;
};

}  // namespace tarvel::clients

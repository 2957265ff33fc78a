#include "core/job_stage.h"

#include <array>

namespace kvx {

std::string_view JobStageName(JobStage stage) {
  static constexpr std::array<std::string_view, kJobStageCount> kNames = {
      "start",      "settings-check", "flash-type",      "config-table",
      "firmware",   "bad-block-scan", "high-format",     "file-systems",
      "file-copy",  "system-rewrite", "soldering-check", "done"};
  const auto i = std::size_t(stage);
  return i < kNames.size() ? kNames[i] : "unknown";
}

}  // namespace kvx

#include "core/job_stage.h"

#include <array>

namespace kvx {

namespace {

constexpr std::array<std::string_view, kJobStageCount> kNames = {
    "start",      "settings-check", "flash-type",      "config-table",
    "firmware",   "bad-block-scan", "high-format",     "file-systems",
    "file-copy",  "system-rewrite", "soldering-check", "done"};

}  // namespace

std::string_view JobStageName(JobStage stage) {
  const auto i = std::size_t(stage);
  return i < kNames.size() ? kNames[i] : "unknown";
}

JobStage JobStageFromName(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return JobStage(i);
  return JobStage::Unknown;
}

}  // namespace kvx

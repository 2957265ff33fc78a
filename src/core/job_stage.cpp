/*
 * Maps each JobStage to a stable English name for logs and JSON, and to an operator caption in
 * three languages. Both tables are indexed by the enum's numeric value, so their entries must stay
 * in JobStage order: names cover Start through Done, and titles have one extra entry for Unknown.
 */
#include "core/job_stage.h"

#include <algorithm>
#include <array>

namespace kvx {

namespace {

constexpr std::array<std::string_view, kJobStageCount> kNames = {
    "start",      "settings-check", "flash-type",      "config-table",
    "firmware",   "bad-block-scan", "high-format",     "file-systems",
    "file-copy",  "system-rewrite", "soldering-check", "done"};

// In the order of JobStage; the last is Unknown's. The shipped language
// files word the window's captions the same way.
constexpr std::array<BuiltInText, kJobStageCount + 1> kTitles = {{
    {"Start", "启动", "啟動"},
    {"Settings check", "设置检查", "設定檢查"},
    {"Flash type", "闪存类型", "快閃記憶體類型"},
    {"Configuration table", "配置表", "設定表"},
    {"Firmware", "固件下载", "韌體下載"},
    {"Bad-block scan", "坏块扫描", "壞塊掃描"},
    {"High format", "高级格式化", "高階格式化"},
    {"File systems", "文件系统", "檔案系統"},
    {"File copy", "文件复制", "檔案複製"},
    {"System rewrite", "系统重写", "系統重寫"},
    {"Soldering check", "焊接检查", "焊接檢查"},
    {"Done", "完成", "完成"},
    {"Unknown step", "未知步骤", "未知步驟"},
}};

}  // namespace

const char* JobStageTitle(JobStage stage, Language language) {
  // Clamping to the last index sends Unknown, and any larger value, to "Unknown step": a stage
  // value of 200 gives min(200, 12) = 12.
  return kTitles[std::min(std::size_t(stage), kTitles.size() - 1)].in(language);
}

std::string_view JobStageName(JobStage stage) {
  const auto i = std::size_t(stage);
  // Unknown's value is 12, one past the twelve names, so it falls to "unknown".
  return i < kNames.size() ? kNames[i] : "unknown";
}

JobStage JobStageFromName(std::string_view name) {
  // Matching is exact, so "unknown", an empty string or "Done" all come back as Unknown.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return JobStage(i);
  return JobStage::Unknown;
}

}  // namespace kvx

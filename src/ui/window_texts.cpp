#include "ui/window_texts.h"

#include <cstring>

namespace kvx::ui {

const std::vector<WindowTextDefault>& WindowTextDefaults() {
  static const std::vector<WindowTextDefault> texts = {
      {"OverviewSheet", "All ports", "全部端口"},
      {"TextTabState", "%1 done, %2 failed, %3 running", "完成 %1，失败 %2，运行 %3"},
      {"TextDiskRemoved", "disk removed", "已拔出"},
      {"TextFailedReason", "Failed: %1", "失败：%1"},
      {"TextTileFailed", "FAIL", "失败"},
      {"TextTilePassed", "OK", "合格"},
      {"TextLinkSlowMark", "slow USB link", "USB 低速连接"},
      {"TextLinkSlow", "USB 1.1 link: check the cable or hub", "USB 1.1 连接：请检查数据线或集线器"},
      {"TextControllerMark", "controller overloaded", "控制器过载"},
      {"TextControllerOverloaded",
       "Host controller %1 carries %2 USB devices (limit %3); slots behind it: %4",
       "主控制器 %1 连接了 %2 个 USB 设备（上限 %3）；其后的端口：%4"},
      {"TextControllerLoad", "Controller %1 overloaded: %2 USB devices",
       "控制器 %1 过载：%2 个 USB 设备"},
      {"TextRecordsLocal", "Records: local (config.dat)", "记录：本地（config.dat）"},
      {"TextRecordsDatabase", "Records: %1 (%2)", "记录：%1（%2）"},
      {"TextDatabaseConnecting", "connecting", "连接中"},
      {"TextDatabaseReachable", "reachable", "可连接"},
      {"TextDatabaseUnreachable", "UNREACHABLE", "无法连接"},
      {"YieldPanel", "Yield of the batch", "本批良率"},
      {"YieldStartedLabel", "Started", "已开始"},
      {"YieldPassedLabel", "Passed", "合格"},
      {"YieldFailedLabel", "Failed", "失败"},
      {"YieldRunningLabel", "Running", "运行中"},
      {"YieldRateLabel", "Disks per hour", "每小时片数"},
      {"YieldBinsLabel", "Passed per bin", "各档合格数"},
      {"YieldStagesLabel", "Failures per stage", "各步骤失败数"},
      {"NewBatch", "New batch", "新批次"},
      {"StageStart", "Start", "启动"},
      {"StageSettingsCheck", "Settings check", "设置检查"},
      {"StageFlashType", "Flash type", "闪存类型"},
      {"StageConfigTable", "Configuration table", "配置表"},
      {"StageFirmware", "Firmware", "固件下载"},
      {"StageBadBlockScan", "Bad-block scan", "坏块扫描"},
      {"StageHighFormat", "High format", "高级格式化"},
      {"StageFileSystems", "File systems", "文件系统"},
      {"StageFileCopy", "File copy", "文件复制"},
      {"StageSystemRewrite", "System rewrite", "系统重写"},
      {"StageSolderingCheck", "Soldering check", "焊接检查"},
      {"StageUnknown", "Unknown step", "未知步骤"},
  };
  return texts;
}

QString DefaultWindowText(const char* id, Language language) {
  for (const WindowTextDefault& t : WindowTextDefaults())
    if (std::strcmp(t.id, id) == 0)
      return QString::fromUtf8(language == Language::English ? t.english : t.chinese);
  return QString::fromLatin1(id);
}

}  // namespace kvx::ui

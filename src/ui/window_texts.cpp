/*
 * Keeps the built-in English and Chinese values of the window's stateful texts, and the helpers
 * that put them on hidden labels and read them back. Step captions get ids derived from the job
 * stages' names and are appended to the fixed list, so a language file can retitle them like any
 * other text. Lookups are linear scans over tables built once, on first use.
 */
#include "ui/window_texts.h"

#include <QLabel>
#include <QWidget>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "core/job_stage.h"
#include "core/port_display.h"

namespace kvx::ui {

namespace {

// The steps a job can fail at (every stage but Done, and Unknown), with their
// captions' ids.
std::vector<std::pair<JobStage, std::string>> StageIds() {
  std::vector<std::pair<JobStage, std::string>> ids;
  for (int i = 0; i <= kJobStageCount; ++i) {
    const auto stage = JobStage(i);
    if (stage == JobStage::Done) continue;
    // "bad-block-scan" -> "StageBadBlockScan".
    std::string id = "Stage";
    bool upper = true;
    for (char c : JobStageName(stage)) {
      if (c == '-') {
        upper = true;
        continue;
      }
      // The cast to unsigned char keeps toupper defined for bytes above 127; letters that do not
      // follow a hyphen keep their case.
      id += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    ids.emplace_back(stage, std::move(id));
  }
  return ids;
}

const std::vector<std::pair<JobStage, std::string>>& StageIdTable() {
  // Built once; the strings live for the whole run, which matters because WindowTextDefaults and
  // StageTextId hand out their c_str() pointers.
  static const std::vector<std::pair<JobStage, std::string>> ids = StageIds();
  return ids;
}

}  // namespace

const char* StageTextId(JobStage stage) {
  for (const auto& [s, id] : StageIdTable())
    if (s == stage) return id.c_str();
  // A stage not in the table, such as Done, gets the Unknown step's id.
  return StageTextId(JobStage::Unknown);
}

const std::vector<WindowTextDefault>& WindowTextDefaults() {
  // The fixed entries come first, then one entry per step in the stage table, in its order.
  static const std::vector<WindowTextDefault> texts = [] {
    std::vector<WindowTextDefault> t = {
        {"OverviewSheet", "All ports", "全部端口"},
        {"TextTabState", "%1 passed, %2 failed, %3 running", "合格 %1，失败 %2，运行 %3"},
        {"TextDiskRemoved", "disk removed", "已拔出"},
        {"TextFailedAt", FailedAtPattern(Language::English),
         FailedAtPattern(Language::SimplifiedChinese)},
        {"TextStoppedByOperator", StoppedByOperatorText(Language::English),
         StoppedByOperatorText(Language::SimplifiedChinese)},
        {"TextTileFailed", "FAIL", "失败"},
        {"TextTilePassed", "OK", "合格"},
        {"TextNoBin", "no bin", "无档位"},
        {"TextLinkSlowMark", "slow USB link", "USB 低速连接"},
        {"TextLinkSlow", "USB 1.1 link: check the cable or hub",
         "USB 1.1 连接：请检查数据线或集线器"},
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
        {"DebugPortLabel", "Port", "端口"},
        {"TextDebugDiskMark", "disk", "有盘"},
        {"TextDebugWriteQuestion", "Write the view to the first page of block %3 of chip %2 on %1?",
         "将视图中的数据写入 %1 上芯片 %2 的块 %3 的第一页？"},
        {"TextDebugEraseQuestion", "Erase block %3 of chip %2 on %1? Everything in it is lost.",
         "擦除 %1 上芯片 %2 的块 %3？块中的数据将全部丢失。"},
        {"TextDebugCancelled", "Cancelled: nothing was sent to %1.",
         "已取消：未向 %1 发送任何命令。"},
        {"DebugStop", "Stop", "停止"},
        {"TextClearPortsQuestion",
         "Forget the %1 port record(s)? Every socket then gets its port again in the order its "
         "disk is found.",
         "清除 %1 条端口记录？之后每个插口按找到其磁盘的顺序重新分配端口。"},
        {"TextDebugReading", "Reading %1 ...", "正在读取 %1 ..."},
        {"TextDebugWriting", "Writing %1 ...", "正在写入 %1 ..."},
        {"TextDebugErasing", "Erasing %1 ...", "正在擦除 %1 ..."},
        {"TextDebugStopping", "Stopping: waiting for %1 to answer ...",
         "正在停止：等待 %1 应答 ..."},
        {"TextDebugStoppedLate",
         "Stop came after the command had gone to %1:", "命令已发往 %1 后才停止："},
    };
    // The steps' captions are the titles the terminal words them with.
    for (const auto& [stage, id] : StageIdTable())
      t.push_back({id.c_str(), JobStageTitle(stage, Language::English),
                   JobStageTitle(stage, Language::SimplifiedChinese)});
    return t;
  }();
  return texts;
}

// Any language other than English gets the Chinese value. Values are decoded as UTF-8 because the
// Chinese ones need it. An unknown id comes back as its own Latin-1 text, so "Foo" gives "Foo".
QString DefaultWindowText(const char* id, Language language) {
  for (const WindowTextDefault& t : WindowTextDefaults())
    if (std::strcmp(t.id, id) == 0)
      return QString::fromUtf8(language == Language::English ? t.english : t.chinese);
  return QString::fromLatin1(id);
}

QWidget* AddTextCarriers(QWidget* parent, const char* name, std::initializer_list<const char*> ids,
                         Language language) {
  // The container is hidden so its labels never show; they only hold texts that are found by
  // object name.
  auto* carriers = new QWidget(parent);
  if (name) carriers->setObjectName(QString::fromLatin1(name));
  carriers->hide();
  for (const char* id : ids) {
    // The label's object name is its id, which is how a language file and CarriedText find it.
    auto* carrier = new QLabel(DefaultWindowText(id, language), carriers);
    carrier->setObjectName(QString::fromLatin1(id));
  }
  return carriers;
}

QString CarriedText(const QWidget& carriers, const char* id, Language language) {
  // findChild searches all descendants by object name, so a label may sit deeper than the direct
  // children; a missing label falls back to the built-in text.
  if (auto* carrier = carriers.findChild<QLabel*>(QString::fromLatin1(id))) return carrier->text();
  return DefaultWindowText(id, language);
}

}  // namespace kvx::ui

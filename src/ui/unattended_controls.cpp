/*
 * Links the unattended-production widgets to the runtime. The check box pushes auto-start to the
 * runtime and stores it, and a timer makes the box follow when the runtime turns auto-start off.
 * The button asks the runtime's starter to re-run failed ports. The starter answers on its own
 * thread, so its callback reaches the widget only through the shared Notice, whose pointer the
 * destructor clears under the mutex.
 */
#include "ui/unattended_controls.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kvx::ui {

namespace {
// How often the box looks whether Stop All turned auto-start off.
constexpr int kFollowIntervalMs = 250;
}  // namespace

UnattendedControls::UnattendedControls(StationRuntime& runtime, Operator& op, QWidget* parent)
    : QWidget(parent), runtime_(runtime), operator_(op) {
  setObjectName(QStringLiteral("Unattended"));
  // No lock is taken here: no starter callback exists before rerunFailed has been called.
  notice_->controls = this;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  autoStart_ = new QCheckBox(QStringLiteral("Auto-start"), this);
  autoStart_->setObjectName(QStringLiteral("AutoStart"));
  autoStart_->setToolTip(
      QStringLiteral("Start every disk as soon as it is identified in a free slot, until Stop All"));
  rerun_ = new QPushButton(QStringLiteral("Re-run failed"), this);
  rerun_->setObjectName(QStringLiteral("RerunFailed"));
  rerun_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(autoStart_);
  layout->addWidget(rerun_);

  const bool stored = runtime_.autoStartSetting();
  autoStart_->setChecked(stored);
  // The box is checked before toggled is connected, so the stored value is not written back; the
  // runtime is told directly instead.
  runtime_.requestAutoStart(stored);
  connect(autoStart_, &QCheckBox::toggled, this, &UnattendedControls::toggled);
  connect(rerun_, &QPushButton::clicked, this, &UnattendedControls::rerunFailed);
  connect(&follow_, &QTimer::timeout, this, &UnattendedControls::follow);
  follow_.start(kFollowIntervalMs);
}

UnattendedControls::~UnattendedControls() {
  // Once this returns, a starter callback that takes the mutex sees null and posts nothing to the
  // destroyed widget.
  std::lock_guard l(notice_->m);
  notice_->controls = nullptr;
}

void UnattendedControls::toggled(bool on) {
  // The runtime follows the box even when storing fails; only a warning tells the operator.
  runtime_.requestAutoStart(on);
  std::string error;
  if (!runtime_.storeAutoStartSetting(on, error))
    operator_.inform(OperatorMessage{msg::kWarning, 0, "Auto-start",
                                     "The setting is not stored: " + error});
}

void UnattendedControls::rerunFailed() {
  if (runtime_.station().closing()) return;
  // The starter chooses and starts the ports; when it started none, the
  // operator is told on the window thread.
  runtime_.requestStartFailed([notice = notice_](const std::vector<int>& started) {
    if (!started.empty()) return;
    std::lock_guard l(notice->m);
    if (UnattendedControls* controls = notice->controls)
      QMetaObject::invokeMethod(controls, "noneToRerun", Qt::QueuedConnection);
  });
}

void UnattendedControls::noneToRerun() {
  operator_.inform(OperatorMessage{msg::kInformation, 0, "Re-run failed",
                                   "No port whose last job failed has its disk in its socket."});
}

void UnattendedControls::follow() {
  const bool on = runtime_.autoStart();
  if (autoStart_->isChecked() == on) return;
  // Only the box follows; the stored setting stays the operator's choice.
  const QSignalBlocker block(autoStart_);
  autoStart_->setChecked(on);
}

}  // namespace kvx::ui

#pragma once
// The production view's controls for unattended production: the "AutoStart"
// check box (the station setting; while checked every disk starts as soon
// as it is identified in a free slot, until Stop All) and the "RerunFailed"
// button (starts the ports whose last job failed and whose disk is still
// in its socket).

#include <QTimer>
#include <QWidget>
#include <memory>
#include <mutex>

#include "core/operator.h"
#include "runtime/station_runtime.h"

class QCheckBox;
class QPushButton;

namespace kvx::ui {

class UnattendedControls : public QWidget {
  Q_OBJECT
 public:
  // Applies the stored setting to the runtime at once.
  UnattendedControls(StationRuntime& runtime, Operator& op, QWidget* parent = nullptr);
  ~UnattendedControls() override;
  QCheckBox* autoStartBox() const { return autoStart_; }
  QPushButton* rerunButton() const { return rerun_; }

 private:
  void toggled(bool on);
  void rerunFailed();
  // Stop All turns auto-start off in the runtime; the box follows.
  void follow();
  Q_INVOKABLE void noneToRerun();

  // What the starter thread tells the controls: it posts to `controls`
  // under the mutex, which the controls' destructor clears first.
  struct Notice {
    std::mutex m;
    UnattendedControls* controls = nullptr;
  };
  std::shared_ptr<Notice> notice_ = std::make_shared<Notice>();

  StationRuntime& runtime_;
  Operator& operator_;
  QCheckBox* autoStart_ = nullptr;
  QPushButton* rerun_ = nullptr;
  QTimer follow_;
};

}  // namespace kvx::ui

#pragma once
// The production view's controls for unattended production: the "AutoStart"
// check box (the station setting; while checked every disk starts as soon
// as it is identified in a free slot, until Stop All) and the "RerunFailed"
// button (starts the ports whose last job failed and whose disk is still
// in its socket).

#include <QTimer>
#include <QWidget>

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
  QCheckBox* autoStartBox() const { return autoStart_; }
  QPushButton* rerunButton() const { return rerun_; }

 private:
  void toggled(bool on);
  void rerunFailed();
  // Stop All turns auto-start off in the runtime; the box follows.
  void follow();

  StationRuntime& runtime_;
  Operator& operator_;
  QCheckBox* autoStart_ = nullptr;
  QPushButton* rerun_ = nullptr;
  QTimer follow_;
};

}  // namespace kvx::ui

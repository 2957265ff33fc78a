#pragma once
// The yield panel of the production view: started, passed, failed and
// running disks of the batch, passed disks per capacity bin, failures per
// production step and disks per hour. "New batch" starts the counts again.
// The figures come from the batch's YieldCounter, which the window feeds as
// jobs end.

#include <QGroupBox>
#include <QString>
#include <array>

#include "core/messages.h"
#include "engine/report/batch_yield.h"

class QLabel;
class QPushButton;

namespace kvx::ui {

class YieldPanel final : public QGroupBox {
  Q_OBJECT
 public:
  YieldPanel(Language language, QWidget* parent = nullptr);

  void showYield(const BatchYield& yield);
  // The figures as shown, for tests: started, passed, failed, running, rate.
  QString figure(int row) const;
  QString binsText() const;
  QString stagesText() const;
  QPushButton* newBatchButton() const { return newBatch_; }
  // A step's caption as the language file gives it ("bad-block-scan" ->
  // "Bad-block scan"); the name itself when it is no step.
  QString stageText(const std::string& stage) const;

 signals:
  void newBatchRequested();

 private:
  Language language_;
  std::array<QLabel*, 5> figures_{};
  QLabel* bins_ = nullptr;
  QLabel* stages_ = nullptr;
  QWidget* stageNames_ = nullptr;  // hidden labels: the steps' names
  QPushButton* newBatch_ = nullptr;
};

}  // namespace kvx::ui

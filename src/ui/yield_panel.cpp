/*
 * Builds a group box with five counter rows, per-bin and per-stage breakdowns and a New batch
 * button, then redraws them from each BatchYield given to showYield. Every caption is a label
 * named by its text id, so a language file can replace it. Stage captions sit on hidden labels so
 * stageText reads the language file's wording. The no-bin words come from the window's own hidden
 * label.
 */
#include "ui/yield_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/window_texts.h"

namespace kvx::ui {
namespace {

// Naming the label after its id is what lets a language file, and later lookups by object name,
// reach it.
QLabel* Caption(const char* id, Language language, QWidget* parent) {
  auto* l = new QLabel(DefaultWindowText(id, language), parent);
  l->setObjectName(QString::fromLatin1(id));
  return l;
}

}  // namespace

YieldPanel::YieldPanel(Language language, QWidget* parent)
    : QGroupBox(DefaultWindowText("YieldPanel", language), parent), language_(language) {
  setObjectName(QStringLiteral("YieldPanel"));
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(2);
  static const char* const kRows[] = {"YieldStartedLabel", "YieldPassedLabel", "YieldFailedLabel",
                                      "YieldRunningLabel", "YieldRateLabel"};
  // Rows 0..4 are started, passed, failed, running and the rate; figures_ keeps them in this order
  // for showYield and figure.
  for (int row = 0; row < 5; ++row) {
    grid->addWidget(Caption(kRows[row], language, this), row, 0);
    // Figures carry no object name: they are no texts of a language file.
    auto* value = new QLabel(QStringLiteral("0"), this);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont bold = value->font();
    bold.setBold(true);
    value->setFont(bold);
    grid->addWidget(value, row, 1);
    figures_[std::size_t(row)] = value;
  }
  figures_[4]->setText(QStringLiteral("-"));

  bins_ = new QLabel(this);
  bins_->setWordWrap(true);
  stages_ = new QLabel(this);
  stages_->setWordWrap(true);
  stageNames_ = new QWidget(this);
  stageNames_->hide();
  // Each default id starting with "Stage" gets a hidden label; these are the step captions taken
  // from the stage table.
  for (const WindowTextDefault& t : WindowTextDefaults())
    if (QString::fromLatin1(t.id).startsWith(QLatin1String("Stage")))
      Caption(t.id, language, stageNames_);

  newBatch_ = new QPushButton(DefaultWindowText("NewBatch", language), this);
  newBatch_->setObjectName(QStringLiteral("NewBatch"));
  newBatch_->setFocusPolicy(Qt::NoFocus);
  connect(newBatch_, &QPushButton::clicked, this, &YieldPanel::newBatchRequested);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(3);
  layout->addLayout(grid);
  layout->addWidget(Caption("YieldBinsLabel", language, this));
  layout->addWidget(bins_);
  layout->addWidget(Caption("YieldStagesLabel", language, this));
  layout->addWidget(stages_);
  layout->addStretch(1);
  layout->addWidget(newBatch_);
  // Shows a default, empty yield so every label holds its resting text from the start.
  showYield(BatchYield{});
}

QString YieldPanel::stageText(const std::string& stage) const {
  const JobStage step = JobStageFromName(stage);
  // A name that does not parse as a step is shown as given; the Unknown step's own name still maps
  // to its caption.
  if (step == JobStage::Unknown && stage != JobStageName(JobStage::Unknown))
    return QString::fromStdString(stage);
  const QString id = QString::fromLatin1(StageTextId(step));
  if (auto* l = stageNames_->findChild<QLabel*>(id)) return l->text();
  return QString::fromStdString(stage);
}

void YieldPanel::showYield(const BatchYield& y) {
  const int counts[] = {y.started, y.passed, y.failed, y.running};
  for (int i = 0; i < 4; ++i) figures_[std::size_t(i)]->setText(QString::number(counts[i]));
  if (y.disksPerHour)
    figures_[4]->setText(QString::number(*y.disksPerHour, 'f', *y.disksPerHour >= 100 ? 0 : 1));
  else
    figures_[4]->setText(QStringLiteral("-"));
  QStringList bins;
  // A disk that matched no bin row stands out by words, not as "BIN-0"; the
  // words are the window's, as its language file gives them.
  const QLabel* noBin = window()->findChild<QLabel*>(QString::fromLatin1(text::kNoBin));
  // window() is the top-level widget, so this finds the window's hidden no-bin label; without one,
  // the built-in text in the panel's language is used.
  const QString noBinText = noBin ? noBin->text() : DefaultWindowText(text::kNoBin, language_);
  // Entries appear in the container's order, and a bin of 0 or below uses the no-bin words. With
  // the English default, bins 2→5 and 0→1 give "BIN-2: 5   no bin: 1".
  for (const auto& [bin, count] : y.passedPerBin)
    bins << (bin > 0 ? QStringLiteral("BIN-%1").arg(bin) : noBinText) +
                QStringLiteral(": %1").arg(count);
  bins_->setText(bins.isEmpty() ? QStringLiteral("-") : bins.join(QStringLiteral("   ")));
  QStringList stages;
  for (const auto& [stage, count] : y.failedPerStage)
    stages << QStringLiteral("%1: %2").arg(stageText(stage)).arg(count);
  stages_->setText(stages.isEmpty() ? QStringLiteral("-") : stages.join(QLatin1Char('\n')));
}

QString YieldPanel::figure(int row) const {
  // A row outside 0..4 gives an empty string rather than indexing figures_.
  return row >= 0 && row < 5 ? figures_[std::size_t(row)]->text() : QString();
}

QString YieldPanel::binsText() const {
  return bins_->text();
}

QString YieldPanel::stagesText() const {
  return stages_->text();
}

}  // namespace kvx::ui

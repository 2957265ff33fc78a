#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "core/messages.h"
#include "core/port_display.h"
#include "engine/report/job_summary.h"
#include "ui/bad_page_report.h"
#include "ui/debug_page.h"
#include "ui/link_warning_texts.h"
#include "ui/port_overview.h"
#include "ui/status_bar_texts.h"
#include "ui/text_progress_bar.h"
#include "ui/window_texts.h"
#include "ui/yield_panel.h"

namespace kvx::ui {
namespace {

constexpr int kPortsPerPage = 16;
constexpr int kPortButtonWidth = 88, kRowHeight = 20;
constexpr int kCommandWidth = 80, kCommandHeight = 30;
constexpr std::array<int, kStatusPanelCount> kPanelWidths = {120, 80, 120, 64, 76, 150, 50};
// What each status-bar panel shows, as its tool tip: a bare "1" or "0+0+1"
// says nothing by itself. The language files carry them as the panels' Hint.
constexpr std::array<const char*, kStatusPanelCount> kPanelHints = {
    "Flash type in production",
    "Vendor text the disks report",
    "Product text the disks report",
    "Flash chips per disk",
    "Scan level + ECC option + scan passes",
    "Disk type of each zone",
    "ECC limit"};
// The panels whose text is a bare number get a caption in front of them
// (objectName "sbarCaptionN"; the language files carry it): the operator
// reads what "1" or "0+0+1" is without pointing at it.
constexpr std::array<const char*, kStatusPanelCount> kPanelCaptions = {
    nullptr, nullptr, nullptr, "Chips", "Scan", nullptr, "ECC limit"};
constexpr int kCaptionedPanelMinimum = 24;
// Bars fill their full width with this colour; the port's state is the
// colour of the text drawn over it.
const QColor kPortBarColour(0xb8, 0xd8, 0xf8);

QColor ToQColor(BarColour c) {
  const Rgb rgb = ColourRgb(c);
  return QColor(rgb.r, rgb.g, rgb.b);
}

// A removed disk's colour: half way to grey, so that red still reads as red.
QColor Greyed(const QColor& c) {
  const QColor grey(0x98, 0x98, 0x98);
  return QColor((c.red() + grey.red()) / 2, (c.green() + grey.green()) / 2,
                (c.blue() + grey.blue()) / 2);
}

// The reason shown after the result line; the bar's tool tip has it whole.
constexpr int kShortReasonLength = 48;
QString ShortReason(const QString& reason) {
  const QString oneLine = reason.simplified();
  if (oneLine.size() <= kShortReasonLength) return oneLine;
  return oneLine.left(kShortReasonLength - 3) + QStringLiteral("...");
}

QPushButton* CommandButton(const char* name, const QString& caption, QWidget* parent) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFixedSize(kCommandWidth, kCommandHeight);
  b->setFocusPolicy(Qt::NoFocus);
  // Two lines of caption in 30 pixels: a smaller font and no padding.
  QFont font = b->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  b->setFont(font);
  b->setStyleSheet(QStringLiteral("QPushButton { padding: 0px; }"));
  return b;
}

StationKey KeyOf(const QKeyEvent& e) {
  const auto mods = e.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (mods == Qt::ControlModifier) {
    if (e.key() == Qt::Key_C) return StationKey::CtrlC;
    if (e.key() == Qt::Key_S) return StationKey::CtrlS;
    return StationKey::Other;
  }
  if (mods != 0) return StationKey::Other;
  if (e.key() == Qt::Key_Space) return StationKey::Space;
  if (e.key() == Qt::Key_Escape) return StationKey::Escape;
  return StationKey::Other;
}

}  // namespace

MainWindow::MainWindow(Station& station, Operator& op, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      station_(station),
      operator_(op) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QString::fromLatin1(kWindowCaption));

  views_ = new QStackedWidget(this);
  topPanel_ = buildProductionView();
  bottomPanel_ = buildSettingsView();
  views_->addWidget(topPanel_);
  views_->addWidget(bottomPanel_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(views_);
  showProductionView();
  // Large enough for the port rows, the commands and the whole status bar;
  // never larger than the screen's free area.
  QSize start = QSize(kWindowWidth, kWindowHeight).expandedTo(minimumSizeHint());
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    start = start.boundedTo(screen->availableGeometry().size());
  resize(start);

  // Keys reach the window before its controls (a button with focus would
  // otherwise take Space for itself).
  qApp->installEventFilter(this);

  connect(&pollTimer_, &QTimer::timeout, this, &MainWindow::pollStation);
  pollTimer_.start(kPollIntervalMs);
  connect(&tickTimer_, &QTimer::timeout, this, [this] {
    station_.Tick();
    if (recordsStatus_ && backendPanel_) {
      const QString text = recordsStatusText();
      if (backendPanel_->text() != text) backendPanel_->setText(text);
    }
    showYield();  // while a job runs, the rate goes on with the clock
    showLinkWarnings();
  });
  tickTimer_.start(1000);
  statusRetry_.setSingleShot(true);
  connect(&statusRetry_, &QTimer::timeout, this, &MainWindow::UpdateStatusBar);

  station_.ClearIdleBars();
  NewBatch();
  UpdateStatusBar();
  pollStation();
}

MainWindow::~MainWindow() {
  qApp->removeEventFilter(this);
}

// The production view: the port tabs, the yield panel and the command
// column side by side over the status bar.
QWidget* MainWindow::buildProductionView() {
  auto* top = new QWidget;
  top->setObjectName(QStringLiteral("TopPanel"));
  const Language language = station_.messages().language();
  portPages_ = new QTabWidget(top);
  buildTextCarriers(top, language);
  buildPortPages(language);
  QVBoxLayout* commands = buildCommandColumn(top);
  QStatusBar* sbar = buildStatusBar(top);
  yieldPanel_ = new YieldPanel(language, top);
  yieldPanel_->setFixedWidth(200);
  connect(yieldPanel_, &YieldPanel::newBatchRequested, this, &MainWindow::NewBatch);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(2, 2, 2, 0);
  body->setSpacing(4);
  body->addWidget(portPages_, 1);
  body->addWidget(yieldPanel_);
  body->addLayout(commands);
  auto* layout = new QVBoxLayout(top);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(body, 1);
  layout->addWidget(sbar);
  return top;
}

// The texts that carry state live on hidden labels named by their ids, so
// that the language files reach them like every other caption.
void MainWindow::buildTextCarriers(QWidget* top, Language language) {
  textCarriers_ = AddTextCarriers(
      top, "WindowTexts",
      {text::kTabState, text::kDiskRemoved, text::kFailedAt, text::kStoppedByOperator,
       text::kTileFailed, text::kTilePassed, text::kNoBin, text::kLinkSlowMark, text::kLinkSlow,
       text::kControllerMark, text::kControllerOverloaded, text::kControllerLoad,
       text::kRecordsLocal, text::kRecordsDatabase, text::kDatabaseConnecting,
       text::kDatabaseReachable, text::kDatabaseUnreachable},
      language);
}

// The port tabs: four sheets of 16 ports, then the overview of them all.
void MainWindow::buildPortPages(Language language) {
  portPages_->setObjectName(QStringLiteral("PageControl2"));
  portPages_->setFocusPolicy(Qt::NoFocus);
  static const char* const kPageCaptions[] = {"量产进度一屏", "量产进度二屏", "量产进度三屏",
                                              "量产进度四屏"};
  for (int page = 0; page < kPortCount / kPortsPerPage; ++page)
    portPages_->addTab(buildPortSheet(page), QString::fromUtf8(kPageCaptions[page]));
  overview_ = new PortOverview;
  overview_->setObjectName(QString::fromLatin1(text::kOverview));
  portPages_->addTab(overview_, DefaultWindowText(text::kOverview, language));
  connect(overview_, &PortOverview::portChosen, this, &MainWindow::showPortTab);
}

// One sheet of the port tabs: a row of button and bar per port.
QWidget* MainWindow::buildPortSheet(int page) {
  auto* sheet = new QWidget;
  sheet->setObjectName(QStringLiteral("ProgressSheet%1").arg(page + 1));
  auto* grid = new QGridLayout(sheet);
  grid->setContentsMargins(2, 2, 2, 2);
  grid->setHorizontalSpacing(2);
  grid->setVerticalSpacing(1);
  for (int row = 0; row < kPortsPerPage; ++row)
    addPortRow(sheet, grid, row, page * kPortsPerPage + row);
  grid->setRowStretch(kPortsPerPage, 1);
  return sheet;
}

// Port `k`'s button (it starts or stops the port's job) and its bar.
void MainWindow::addPortRow(QWidget* sheet, QGridLayout* grid, int row, int k) {
  auto* button = new QPushButton(QString::fromStdString(PortButtonCaption(k)), sheet);
  button->setObjectName(QStringLiteral("Disk%1").arg(k));
  button->setFixedSize(kPortButtonWidth, kRowHeight);
  button->setEnabled(false);
  button->setFocusPolicy(Qt::NoFocus);
  button->setProperty("Tag", k);
  connect(button, &QPushButton::clicked, this, [this, k] { station_.RequestPortButtonClick(k); });
  auto* bar = new TextProgressBar(sheet);
  bar->setObjectName(QStringLiteral("p%1").arg(k));
  bar->setFixedHeight(kRowHeight);
  bar->setRange(0, 100);
  bar->setBarColour(kPortBarColour);
  bar->setProperty("Tag", k);
  grid->addWidget(button, row, 0);
  grid->addWidget(bar, row, 1);
  buttons_[std::size_t(k)] = button;
  bars_[std::size_t(k)] = bar;
}

// The command buttons, one above the other, each with its key in its
// caption; addProductionControl adds below them.
QVBoxLayout* MainWindow::buildCommandColumn(QWidget* top) {
  auto* commands = new QVBoxLayout;
  commands->setContentsMargins(0, 22, 0, 0);
  commands->setSpacing(8);
  auto* startAll = CommandButton("StartAll", QStringLiteral("全部开始\n  Space "), top);
  stopAll_ = CommandButton("StopAll", QStringLiteral(" 全部停止\n  Ctrl+C "), top);
  auto* setup = CommandButton("Setup", QStringLiteral("信息设置\n  Ctrl+S "), top);
  auto* refresh = CommandButton("RefeshPort", QStringLiteral("刷新端口"), top);
  auto* exitButton = CommandButton("Exit", QStringLiteral("退出程序\n Esc "), top);
  for (QPushButton* b : {startAll, stopAll_, setup, refresh, exitButton}) commands->addWidget(b);
  commandButtons_ = {startAll, stopAll_, setup, refresh};
  commandColumn_ = commands;
  commands->addStretch(1);
  stopAll_->setEnabled(station_.stopAllEnabled());
  // The starter thread starts the ports; the poll shows them as they start.
  connect(startAll, &QPushButton::clicked, this, [this] { station_.RequestStartAll(); });
  connect(stopAll_, &QPushButton::clicked, this, [this] { station_.StopAll(); });
  connect(setup, &QPushButton::clicked, this, [this] {
    if (station_.panel() == Panel::Production) applyKeyAction(station_.KeyPress(StationKey::CtrlS));
  });
  connect(refresh, &QPushButton::clicked, this, [this] {
    if (refreshPorts_) refreshPorts_();
  });
  connect(exitButton, &QPushButton::clicked, this, &QWidget::close);
  return commands;
}

// The status bar: the seven panels, the host-controller warning and the
// back-end panel at the right.
QStatusBar* MainWindow::buildStatusBar(QWidget* top) {
  auto* sbar = new QStatusBar(top);
  sbar->setObjectName(QStringLiteral("sbar"));
  sbar->setSizeGripEnabled(false);
  const StatusBarTexts initial = InitialStatusBarTexts();
  for (int i = 0; i < kStatusPanelCount; ++i) {
    auto* panel = new QLabel(QString::fromStdString(initial[std::size_t(i)]), sbar);
    panel->setObjectName(QStringLiteral("sbarPanel%1").arg(i));
    panel->setAlignment(Qt::AlignCenter);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // At least the classic widths; a longer text widens its panel instead
    // of being cut.
    panel->setMinimumWidth(kPanelWidths[std::size_t(i)]);
    panel->setToolTip(QString::fromLatin1(kPanelHints[std::size_t(i)]));
    panel->setContentsMargins(4, 0, 4, 0);
    if (const char* caption = kPanelCaptions[std::size_t(i)]) {
      auto* label = new QLabel(QString::fromLatin1(caption), sbar);
      label->setObjectName(QStringLiteral("sbarCaption%1").arg(i));
      label->setContentsMargins(6, 0, 0, 0);
      sbar->addWidget(label);
      // Caption and panel together take the classic width: the number
      // itself needs little room.
      panel->setMinimumWidth(std::max(kCaptionedPanelMinimum,
                                      kPanelWidths[std::size_t(i)] - label->sizeHint().width()));
    }
    sbar->addWidget(panel);
    panels_[std::size_t(i)] = panel;
  }
  // Shown only while a host controller carries more devices than the limit;
  // it takes the room the panels leave and is cut there (its tool tip has
  // every warning whole), so it never widens the window.
  linkPanel_ = new QLabel(sbar);
  linkPanel_->setObjectName(QStringLiteral("sbarLinks"));
  linkPanel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  linkPanel_->setStyleSheet(QStringLiteral("QLabel { color: #c00000; font-weight: bold; }"));
  linkPanel_->setContentsMargins(4, 0, 4, 0);
  linkPanel_->setVisible(false);
  sbar->addWidget(linkPanel_, 1);
  // Shown once the front end has said where the records go (setRecordsStatus).
  backendPanel_ = new QLabel(sbar);
  backendPanel_->setObjectName(QStringLiteral("sbarBackend"));
  backendPanel_->setVisible(false);
  sbar->addPermanentWidget(backendPanel_);
  return sbar;
}

QWidget* MainWindow::buildSettingsView() {
  auto* bottom = new QWidget;
  bottom->setObjectName(QStringLiteral("BottomPanel"));
  auto* back = new QPushButton(QStringLiteral("<<"), bottom);
  back->setObjectName(QStringLiteral("ReturnBtn"));
  back->setFixedSize(40, 201);
  back->setFlat(true);
  back->setFocusPolicy(Qt::NoFocus);
  connect(back, &QPushButton::clicked, this, [this] {
    if (station_.panel() == Panel::Settings) applyKeyAction(station_.KeyPress(StationKey::Escape));
  });

  settingsPages_ = new QTabWidget(bottom);
  settingsPages_->setObjectName(QStringLiteral("PageControl1"));

  // The bad-page report page.
  auto* badView = new QWidget;
  badView->setObjectName(QStringLiteral("BadView"));
  tree_ = new QTreeWidget(badView);
  tree_->setObjectName(QStringLiteral("BadBlkView"));
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setUniformRowHeights(true);
  tree_->setStyleSheet(QStringLiteral("QTreeWidget { background: black; color: white; }"));
  listWhileFormatting_ = new QCheckBox(QStringLiteral("ListWhileFormating"), badView);
  listWhileFormatting_->setObjectName(QStringLiteral("ListWhileFormating"));
  auto* save = new QPushButton(QStringLiteral("SaveToFile"), badView);
  save->setObjectName(QStringLiteral("SaveToFile"));
  auto* clear = new QPushButton(QStringLiteral("Clear Buffer"), badView);
  clear->setObjectName(QStringLiteral("ClearBuffer"));
  connect(save, &QPushButton::clicked, this, &MainWindow::SaveToFile);
  connect(clear, &QPushButton::clicked, this, &MainWindow::ClearBuffer);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(listWhileFormatting_);
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(clear);
  auto* pageLayout = new QVBoxLayout(badView);
  pageLayout->addWidget(tree_, 1);
  pageLayout->addLayout(buttons);
  settingsPages_->addTab(badView, QStringLiteral("坏页查看"));
  AddDebugPage(settingsPages_, station_, operator_);

  auto* layout = new QHBoxLayout(bottom);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(back, 0, Qt::AlignVCenter);
  layout->addWidget(settingsPages_, 1);
  return bottom;
}

bool MainWindow::productionViewShown() const {
  return views_->currentWidget() == topPanel_;
}

void MainWindow::showProductionView() {
  views_->setCurrentWidget(topPanel_);
}

void MainWindow::showSettingsView() {
  views_->setCurrentWidget(bottomPanel_);
}

void MainWindow::applyKeyAction(KeyAction action) {
  switch (action) {
    case KeyAction::ShowSettings:
      showSettingsView();
      break;
    case KeyAction::ReturnFromSettings:
      // The station has run the settings save; the view and the status bar
      // follow.
      showProductionView();
      UpdateStatusBar();
      break;
    case KeyAction::Close:
      close();
      break;
    case KeyAction::StartAll:
    case KeyAction::StopAll:
      pollStation();  // the started ports show at once
      break;
    case KeyAction::None:
      break;
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || closed_) return QWidget::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return QWidget::eventFilter(watched, event);
  const StationKey key = KeyOf(*static_cast<QKeyEvent*>(event));
  if (key == StationKey::Other) return false;
  if (closing_) return true;  // the station's keys do nothing while the jobs stop
  // In the settings view only Esc belongs to the window; the other keys go
  // to the page controls as usual.
  if (station_.panel() == Panel::Settings && key != StationKey::Escape) return false;
  if (key == StationKey::Space) {
    // Start All as its button does it: queued to the starter thread.
    station_.RequestStartAll();
    applyKeyAction(KeyAction::StartAll);
    return true;
  }
  applyKeyAction(station_.KeyPress(key));
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  // Asks "Exit DEDuro?"; on OK the station stops the hot-plug threads and
  // asks every job to stop. The window stays until the last worker is out of
  // its device command; the poll then lets the station save the settings and
  // close the handles, and closes the window.
  if (!closing_) {
    if (!station_.RequestClose()) {
      event->ignore();
      return;
    }
    closing_ = true;
    for (QPushButton* b : commandButtons_) b->setEnabled(false);
  }
  if (tryFinishClose()) {
    event->accept();
    return;
  }
  showClosingState();
  event->ignore();
}

bool MainWindow::tryFinishClose() {
  if (!station_.FinishClose()) return false;
  closed_ = true;
  pollStation();  // the last state of every port
  pollTimer_.stop();
  tickTimer_.stop();
  statusRetry_.stop();
  return true;
}

void MainWindow::showClosingState() {
  int stopping = 0;
  for (int k = 0; k < kPortCount; ++k) stopping += station_.busy(k) ? 1 : 0;
  const QString title = QStringLiteral("%1 - closing, %2 port(s) stopping")
                            .arg(QString::fromLatin1(kWindowCaption))
                            .arg(stopping);
  if (windowTitle() != title) setWindowTitle(title);
}

void MainWindow::addProductionControl(QWidget* control) {
  // Above the stretch that keeps the column at the top.
  commandColumn_->insertWidget(commandColumn_->count() - 1, control);
}

void MainWindow::UpdateStatusBar() {
  // Port discovery writes the flash-type choice and chip count into the
  // image under the control lock; a refresh may hold it for a while, so the
  // window tries again shortly instead of waiting for it.
  // The disk types as the zone lists word them (the window's language).
  std::vector<std::string> diskTypeNames;
  if (auto* list = findChild<QComboBox*>(QStringLiteral("DiskType_0")))
    for (int k = 0; k < list->count(); ++k)
      diskTypeNames.push_back(list->itemText(k).toStdString());
  std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) {
    if (!statusRetry_.isActive()) statusRetry_.start(50);
    return;
  }
  const ConfigImage& image = station_.config();
  const int zones = activeZoneCount_ > 0 ? activeZoneCount_ : StoredZoneCount(image);
  const StatusBarTexts texts = ComputeStatusBarTexts(image, zones, diskTypeNames);
  lock.unlock();
  for (int i = 0; i < kStatusPanelCount; ++i)
    panels_[std::size_t(i)]->setText(QString::fromStdString(texts[std::size_t(i)]));
}

QString MainWindow::windowText(const char* id) const {
  return CarriedText(*textCarriers_, id, station_.messages().language());
}

QString MainWindow::failureHeadline(const PortView& v, const QString& reason) const {
  if (v.stoppedByOperator) return windowText(text::kStoppedByOperator);
  const QString step = yieldPanel_->stageText(std::string(JobStageName(v.stage)));
  return windowText(text::kFailedAt).arg(step, reason);
}

void MainWindow::showPortTab(int k) {
  if (k < 0 || k >= kPortCount) return;
  portPages_->setCurrentIndex(k / kPortsPerPage);
}

void MainWindow::applyPortView(int k, const PortView& v) {
  QPushButton* button = buttons_[std::size_t(k)];
  const QString caption = QString::fromStdString(v.buttonCaption);
  if (button->text() != caption) button->setText(caption);
  if (button->isEnabled() != v.buttonEnabled) button->setEnabled(v.buttonEnabled);

  const bool failed = v.state == PortState::Failed;
  const QString result = QString::fromStdString(ExpandPercent(v.text, v.percent));
  QStringList tip;
  // The marks the operator acts on: the removed one first.
  QString marks;
  if (v.removed) {
    const QString removedText = windowText(text::kDiskRemoved);
    marks += QStringLiteral("  [") + removedText + QStringLiteral("]");
    tip << removedText;
  }
  const PortLinkTexts link =
      PortLinkWarning(shownLinks_, k, [this](const char* id) { return windowText(id); });
  if (!link.mark.isEmpty()) {
    marks += QStringLiteral("  [") + link.mark + QStringLiteral("]");
    tip << link.tip;
  }
  QString line = result + marks;
  if (failed) {
    // A failure leads the line, so that it never reads as a success to whom
    // the colour says nothing; the marks follow it before the result line,
    // which may run past the bar's end. The tip has the reason in full.
    const QString reason = QString::fromStdString(v.reason).simplified();
    line = failureHeadline(v, ShortReason(reason)) + marks;
    if (!BarTextIsTheReason(v)) line += QStringLiteral("   ") + result;
    tip.prepend(failureHeadline(v, reason));
  }
  const QColor colour = v.removed ? Greyed(ToQColor(v.colour)) : ToQColor(v.colour);
  TextProgressBar* bar = bars_[std::size_t(k)];
  bar->setText(line);
  bar->setTextColour(colour);
  bar->setValue(v.percent);
  bar->setToolTip(tip.join(QLatin1Char('\n')));
  bar->setProperty("removed", v.removed);
  bar->setProperty("linkWarning", !link.mark.isEmpty());

  // The button of a failed port is marked red, a removed disk's greyed.
  const QString mark = QString::fromLatin1(v.removed ? "removed" : failed ? "failed" : "");
  if (button->property("mark").toString() != mark) {
    button->setProperty("mark", mark);
    if (v.removed)
      button->setStyleSheet(QStringLiteral("QPushButton { color: #909090; font-style: italic; }"));
    else if (failed)
      button->setStyleSheet(QStringLiteral("QPushButton { color: #d00000; font-weight: bold; }"));
    else
      button->setStyleSheet(QString());
  }

  TileView tile;
  tile.state = v.state;
  tile.colour = colour;
  tile.percent = v.percent;
  tile.removed = v.removed;
  tile.used = !v.text.empty() || v.state != PortState::Idle || v.buttonEnabled;
  if (v.state == PortState::Passed)
    tile.result = windowText(text::kTilePassed) + QLatin1Char(' ') +
                  (v.bin > 0 ? QStringLiteral("BIN-%1").arg(v.bin) : windowText(text::kNoBin));
  else if (failed)
    tile.result = windowText(text::kTileFailed);
  QStringList tileTip{QString::fromStdString(v.buttonCaption).trimmed()};
  if (!v.text.empty()) tileTip << QString::fromStdString(ExpandPercent(v.text, v.percent));
  tileTip << tip;
  // An unused port's tile has no tip (dynamic tips are no texts of the window).
  if (tile.used) tile.toolTip = tileTip.join(QLatin1Char('\n'));
  overview_->tile(k)->setView(tile);
  portStates_[std::size_t(k)] = v.state;
}

void MainWindow::NewBatch() {
  yield_.Reset();
  // Jobs that ended before belong to the old batch; running ones count in
  // the new one when they end.
  for (int k = 0; k < kPortCount; ++k)
    if (!station_.busy(k)) countedJob_[std::size_t(k)] = station_.display(k).snapshot().jobNumber;
  seenJobsEnded_ = station_.jobsEnded();
  collectEndedJobs();
  showYield();
}

void MainWindow::collectEndedJobs() {
  for (int k = 0; k < kPortCount; ++k) {
    if (station_.busy(k) ||
        station_.display(k).snapshot().jobNumber == countedJob_[std::size_t(k)])
      continue;
    // Auto-start may start the port's next job from the refresh thread at
    // any moment: the record and its display are read in one hold of the
    // station's control lock, and only while the port is idle. A port
    // started meanwhile is counted when that job ends.
    PortView v;
    const std::optional<JobSummary> job = SummarizeIdlePort(station_, k, &v);
    if (!job || v.jobNumber == countedJob_[std::size_t(k)]) continue;
    countedJob_[std::size_t(k)] = v.jobNumber;
    if (v.state != PortState::Passed && v.state != PortState::Failed) continue;  // never opened
    yield_.Add(*job);
  }
}

void MainWindow::showYield() {
  int running = 0;
  for (int k = 0; k < kPortCount; ++k) running += station_.busy(k) ? 1 : 0;
  shownRunning_ = running;
  yieldPanel_->showYield(yield_.Yield(running, std::chrono::system_clock::now()));
}

void MainWindow::updateTabCaptions() {
  const QString pattern = windowText(text::kTabState);
  for (int page = 0; page < kPortCount / kPortsPerPage; ++page) {
    const std::size_t p = std::size_t(page);
    // A caption that is not the one last shown was set from outside (the
    // language file): it is the new caption without counts.
    const QString current = portPages_->tabText(page);
    if (tabShown_[p].isNull() || current != tabShown_[p]) tabBase_[p] = current;
    int done = 0, failed = 0, running = 0;
    for (int k = page * kPortsPerPage; k < (page + 1) * kPortsPerPage; ++k) {
      const PortState s = portStates_[std::size_t(k)];
      done += s == PortState::Passed ? 1 : 0;
      failed += s == PortState::Failed ? 1 : 0;
      running += s == PortState::Running ? 1 : 0;
    }
    QString caption = tabBase_[p];
    if (done + failed + running > 0)
      caption += QStringLiteral(": ") + pattern.arg(done).arg(failed).arg(running);
    if (caption != current) portPages_->setTabText(page, caption);
    tabShown_[p] = caption;
  }
}

void MainWindow::setRecordsStatus(std::function<RecordsStatus()> status) {
  recordsStatus_ = std::move(status);
  backendPanel_->setVisible(bool(recordsStatus_));
  backendPanel_->setText(recordsStatusText());
}

QString MainWindow::recordsText() const { return backendPanel_->text(); }

QString MainWindow::recordsStatusText() const {
  if (!recordsStatus_) return {};
  const RecordsStatus s = recordsStatus_();
  if (s.database.empty()) return windowText(text::kRecordsLocal);
  const char* state = !s.reachable ? text::kDatabaseConnecting
                      : *s.reachable ? text::kDatabaseReachable
                                     : text::kDatabaseUnreachable;
  return windowText(text::kRecordsDatabase)
      .arg(QString::fromStdString(s.database), windowText(state));
}

void MainWindow::setLinkWarnings(std::function<LinkWarnings()> warnings) {
  linkWarnings_ = std::move(warnings);
  showLinkWarnings();
}

void MainWindow::showLinkWarnings() {
  LinkWarnings now = linkWarnings_ ? linkWarnings_() : LinkWarnings{};
  if (now == shownLinks_) return;
  const LinkWarnings before = std::exchange(shownLinks_, std::move(now));
  auto lookup = [this](const char* id) { return windowText(id); };
  for (int k = 0; k < kPortCount; ++k)
    if (PortLinkWarning(before, k, lookup).tip != PortLinkWarning(shownLinks_, k, lookup).tip)
      applyPortView(k, station_.display(k).snapshot());
  const ControllerPanelTexts panel = ControllerPanel(shownLinks_, lookup);
  linkPanel_->setText(panel.text);
  linkPanel_->setToolTip(panel.tip);
  linkPanel_->setVisible(!panel.text.isEmpty());
}

void MainWindow::pollStation() {
  QElapsedTimer clock;
  clock.start();
  bool anyRunning = false;
  for (int k = 0; k < kPortCount; ++k) {
    anyRunning = anyRunning || station_.busy(k);
    const PortDisplay& display = station_.display(k);
    if (display.version() == seenVersion_[std::size_t(k)]) continue;
    const PortView view = display.snapshot();
    seenVersion_[std::size_t(k)] = view.version;
    applyPortView(k, view);
    ++stats_.portsRepainted;
  }
  updateTabCaptions();
  int running = 0;
  for (int k = 0; k < kPortCount; ++k) running += station_.busy(k) ? 1 : 0;
  if (const std::uint64_t ended = station_.jobsEnded(); ended != seenJobsEnded_) {
    // Read before the look at the ports: a job ending meanwhile is seen at
    // the next poll.
    seenJobsEnded_ = ended;
    collectEndedJobs();
    showYield();
  } else if (running != shownRunning_) {
    showYield();
  }
  // Stop All has something to stop only while a job runs.
  const bool stopAllEnabled = station_.stopAllEnabled() && anyRunning && !closing_;
  if (stopAll_->isEnabled() != stopAllEnabled) stopAll_->setEnabled(stopAllEnabled);
  if (station_.badPageTree().version() != seenTreeVersion_) syncTree();
  const std::int64_t us = clock.nsecsElapsed() / 1000;
  ++stats_.polls;
  stats_.longestPollUs = std::max(stats_.longestPollUs, us);
  ++interval_.polls;
  interval_.longestUs = std::max(interval_.longestUs, us);
  if (closing_ && !closed_) {
    if (tryFinishClose())
      close();
    else
      showClosingState();
  }
}

void MainWindow::syncTree() {
  BadPageTree& model = station_.badPageTree();
  // The version is read before the snapshot: a change in between shows at
  // the next poll instead of being missed.
  seenTreeVersion_ = model.version();
  const std::vector<BadPageTree::Node> nodes = model.snapshot();

  // Nodes are only ever appended, except when the tree is emptied: any other
  // difference in the known prefix means start over.
  bool same = nodes.size() >= shownNodes_.size();
  for (std::size_t i = 0; same && i < shownNodes_.size(); ++i)
    same = nodes[i].id == shownNodes_[i].id && nodes[i].lines.size() >= shownNodes_[i].lines;
  if (!same) {
    tree_->clear();
    shownNodes_.clear();
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const BadPageTree::Node& node = nodes[i];
    if (i == shownNodes_.size()) {
      auto* item = new QTreeWidgetItem(tree_, QStringList(QString::fromStdString(node.text)));
      item->setExpanded(true);
      shownNodes_.push_back({node.id, item, 0, {}});
    }
    ShownNode& shown = shownNodes_[i];
    const QString text = QString::fromStdString(node.text);
    if (shown.item->text(0) != text) shown.item->setText(0, text);
    for (; shown.lines < node.lines.size(); ++shown.lines) {
      const BadPageTree::Line& line = node.lines[shown.lines];
      const std::size_t level = std::size_t(std::max(line.level, 1));
      // A line goes under the last line one level up; with none there, under
      // the deepest line there is.
      const std::size_t depth = std::min(level - 1, shown.levels.size());
      QTreeWidgetItem* parent = depth == 0 ? shown.item : shown.levels[depth - 1];
      auto* item = new QTreeWidgetItem(parent, QStringList(QString::fromStdString(line.text)));
      shown.levels.resize(depth);
      shown.levels.push_back(item);
    }
  }
}

void MainWindow::SaveToFile() {
  if (station_.badPageTree().snapshot().empty()) return;
  listWhileFormatting_->setChecked(false);
  QFileDialog dialog(this);
  dialog.setObjectName(QStringLiteral("SaveDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("Text file (*.txt)"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::filesystem::path file = dialog.selectedFiles().front().toStdString();
  std::string error;
  // The tree as it is now: lines may have come in while the dialog was open.
  if (!WriteBadPageReport(file, station_.badPageTree().snapshot(), error)) {
    const MessageCatalogue& m = station_.messages();
    operator_.inform({msg::kWarning, 0, m.str(msg::kWarning), error});
  }
}

void MainWindow::ClearBuffer() {
  listWhileFormatting_->setChecked(false);
  station_.badPageTree().clear();
  syncTree();
}

}  // namespace kvx::ui

/*
 * Builds the debug settings page: a port list, chip and block fields, read, write and erase
 * buttons, a hex view and a status line. The click handlers check the fields through the page's
 * own DebugTools and ask the operator before a write or an erase. start() then runs the command on
 * a jthread, with a second DebugTools bound to the chosen port and a stop flag the page shares
 * with it. The thread leaves its outcome under outcomeMutex_ and queues collectOutcome, which
 * hands it to commandEnded on the window thread. running_ refuses a new command until that outcome
 * has been collected.
 */
#include "ui/debug_page.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <functional>

#include "core/operator.h"
#include "engine/report/job_summary.h"
#include "engine/station.h"
#include "ui/window_texts.h"

namespace kvx::ui {
namespace {

// Before the first read the view holds one four-sector page as an erased
// page reads: all 0xFF.
constexpr std::size_t kInitialViewBytes = 4 * kRawSectorBytes;

// The object name lets a language file or a lookup find the field; the width cap keeps the six
// fields narrow in their shared row.
QLineEdit* Field(const char* name, const char* text, QWidget* parent) {
  auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setMaximumWidth(80);
  return edit;
}

// The port list, which brings its disk marks up to date as it opens.
class PortList final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> beforeOpening;
  // Runs the hook before the popup opens, so the marks shown are current; without a hook the list
  // behaves as a plain combo box.
  void showPopup() override {
    if (beforeOpening) beforeOpening();
    QComboBox::showPopup();
  }
};

QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
  auto* b = new QPushButton(QString::fromLatin1(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  // An auto-default button can be pressed by Enter when the page sits in a dialog; switching it
  // off keeps Enter from sending a command.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

DebugPage::DebugPage(Station& station, Operator& questions, QWidget* parent)
    : QWidget(parent), station_(station), questions_(questions), tools_(station) {
  setObjectName(QStringLiteral("Debug"));

  const Language language = station.messages().language();
  texts_ =
      AddTextCarriers(this, nullptr,
                      {text::kDebugDiskMark, text::kDebugWriteQuestion, text::kDebugEraseQuestion,
                       text::kDebugCancelled, text::kDebugReading, text::kDebugWriting,
                       text::kDebugErasing, text::kDebugStopping, text::kDebugStoppedLate},
                      language);

  auto* ports = new PortList(this);
  ports->setObjectName(QStringLiteral("DebugPort"));
  // The items are added in port order, so list index k is port k; tools_.setPort and
  // refreshPortMarks both rely on that.
  for (int k = 0; k < kPortCount; ++k) ports->addItem(QString::fromStdString(SlotName(k)));
  ports->beforeOpening = [this] { refreshPortMarks(); };
  port_ = ports;
  // The page's tools follow the choice at once, so their checks and portName() name the chosen
  // port; a running command keeps the port copied in start().
  connect(port_, &QComboBox::currentIndexChanged, this,
          [this](int index) { tools_.setPort(index); });
  auto* portLabel = new QLabel(DefaultWindowText("DebugPortLabel", language), this);
  portLabel->setObjectName(QStringLiteral("DebugPortLabel"));

  chip_ = Field("ChipNo", "0", this);
  block_ = Field("BlockNo", "0", this);
  // Page, sector, sector count and LBA are kept for the operator's notes;
  // no action reads them.
  QLineEdit* page = Field("PageNo", "0", this);
  QLineEdit* sector = Field("SecNo", "0", this);
  QLineEdit* sectors = Field("SecNum", "1", this);
  QLineEdit* lba = Field("Lba", "0", this);
  // The pattern accepts an optional 0x and any number of hex digits, including none.
  lba->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("(0x)?[0-9a-fA-F]*")), lba));

  auto* fields = new QGridLayout;
  fields->addWidget(portLabel, 0, 0);
  fields->addWidget(port_, 1, 0);
  const std::pair<const char*, QLineEdit*> labelled[] = {{"Chip", chip_},      {"Block", block_},
                                                         {"Page", page},       {"Sector", sector},
                                                         {"Sectors", sectors}, {"LBA", lba}};
  // Column 0 holds the port list, so the captions and fields start at column 1, each caption above
  // its field.
  int column = 1;
  for (const auto& [label, edit] : labelled) {
    auto* caption = new QLabel(QString::fromLatin1(label), this);
    // For example, the caption of the field "ChipNo" is named "ChipNoLabel".
    caption->setObjectName(edit->objectName() + QStringLiteral("Label"));  // for language files
    fields->addWidget(caption, 0, column);
    fields->addWidget(edit, 1, column);
    ++column;
  }

  auto* read = Button("PhysicalRead", "PhysicalRead", this);
  auto* write = Button("PhysicalWrite", "PhysicalWrite", this);
  auto* erase = Button("EraseBlock", "EraseBlock", this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {read, write, erase}) buttons->addWidget(b);
  // Buttons of the page that have no action.
  for (const auto& [name, caption] :
       {std::pair{"EccRead", "EccRead"}, std::pair{"EccWrite", "EccWrite"},
        std::pair{"GetCfg", "ConfigTable"}}) {
    QPushButton* b = Button(name, caption, this);
    b->setEnabled(false);
    buttons->addWidget(b);
  }
  stop_ = Button("DebugStop", "Stop", this);
  stop_->setEnabled(false);
  buttons->addWidget(stop_);
  // The port list is among the actions, so the port cannot change while a command runs; Stop stays
  // out because setRunning sets it the opposite way.
  actions_ = {read, write, erase, port_};
  connect(stop_, &QPushButton::clicked, this, &DebugPage::StopClick);
  connect(read, &QPushButton::clicked, this, &DebugPage::PhysicalReadClick);
  connect(write, &QPushButton::clicked, this, &DebugPage::PhysicalWriteClick);
  connect(erase, &QPushButton::clicked, this, &DebugPage::EraseBlockClick);

  view_ = new QPlainTextEdit(this);
  view_->setObjectName(QStringLiteral("DataView"));
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  const std::vector<std::uint8_t> erased(kInitialViewBytes, 0xFF);
  // For example, with four sectors of raw size the view shows 4 * kRawSectorBytes bytes, each FF.
  view_->setPlainText(QString::fromStdString(FormatHexDump(erased)));

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("DebugStatus"));
  status_->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  layout->addWidget(view_, 1);
  layout->addWidget(status_);
}

void DebugPage::showEvent(QShowEvent* event) {
  refreshPortMarks();
  QWidget::showEvent(event);
}

void DebugPage::refreshPortMarks() {
  const QString mark = QStringLiteral(" (%1)").arg(text(text::kDebugDiskMark));
  // The count check keeps a list with fewer items than kPortCount in range; a port with a disk
  // reads "<slot name> (<mark>)", any other reads the bare slot name.
  for (int k = 0; k < kPortCount && k < port_->count(); ++k) {
    QString item = QString::fromStdString(SlotName(k));
    if (station_.present(k)) item += mark;
    // An item is rewritten only when its text differs, so reopening the list changes nothing when
    // no disk came or went.
    if (port_->itemText(k) != item) port_->setItemText(k, item);
  }
}

QString DebugPage::text(const char* id) const {
  return CarriedText(*texts_, id, station_.messages().language());
}

void DebugPage::showResult(const DebugResult& result) {
  status_->setText(QString::fromStdString(result.text));
  // The "ok" property carries the same state as the colour, for anything that reads the label's
  // properties.
  status_->setStyleSheet(result.ok ? QString() : QStringLiteral("QLabel { color: red; }"));
  status_->setProperty("ok", result.ok);
}

bool DebugPage::confirmed(const char* id, const std::string& chip, const std::string& block) {
  // The fields passed the tools' checks, so they hold decimal numbers; the
  // question shows them as numbers, without the blanks a field may hold.
  const auto number = [](const std::string& field) {
    // A field such as " 12" is shown as 12; value_or(0) only matters if a field did not parse.
    return QString::number(ParseDecimalField(field).value_or(0));
  };
  const QString portName = QString::fromStdString(tools_.portName());
  // The question text takes the port as %1, the chip as %2 and the block as %3.
  const QString question = text(id).arg(portName, number(chip), number(block));
  const MessageCatalogue& m = station_.messages();
  if (questions_.confirm({msg::kWarning, 0, m.str(msg::kWarning), question.toStdString()}))
    return true;
  showResult({false, text(text::kDebugCancelled).arg(portName).toStdString()});
  return false;
}

DebugPage::~DebugPage() {
  // The command in flight ends at its answer (at most its timeout); its
  // queued outcome dies with the page.
  if (stopAsked_) stopAsked_->store(true);
  if (worker_.joinable()) worker_.join();
}

void DebugPage::setRunning(bool running) {
  running_ = running;
  for (QWidget* w : actions_) w->setEnabled(!running);
  stop_->setEnabled(running);
}

void DebugPage::start(Command command, std::string chip, std::string block, std::string dump) {
  if (running_) return;
  runningPort_ = tools_.port();
  // A new flag for each command, so a stop asked of the previous command does not carry over; the
  // thread holds its own reference to the flag.
  stopAsked_ = std::make_shared<std::atomic<bool>>(false);
  const char* busy = command == Command::Read    ? text::kDebugReading
                     : command == Command::Write ? text::kDebugWriting
                                                 : text::kDebugErasing;
  status_->setText(text(busy).arg(QString::fromStdString(tools_.portName())));
  status_->setStyleSheet(QString());
  status_->setProperty("ok", false);
  setRunning(true);
  // The previous command thread has posted its outcome, its last act: the
  // assignment joins a thread that is at its end.
  worker_ = std::jthread([this, station = &station_, port = runningPort_, command,
                          stop = stopAsked_, chip = std::move(chip), block = std::move(block),
                          dump = std::move(dump)] {
    DebugTools tools(*station, port, stop.get());
    std::vector<std::uint8_t> page;
    DebugResult r;
    switch (command) {
      case Command::Read:
        r = tools.ReadPage(chip, block, page);
        break;
      case Command::Write:
        r = tools.WritePage(chip, block, dump);
        break;
      case Command::Erase:
        r = tools.EraseBlock(chip, block);
        break;
    }
    {
      std::lock_guard l(outcomeMutex_);
      // Only one command runs at a time, so at most one outcome waits here.
      outcome_ = Outcome{command, std::move(r), std::move(page)};
    }
    // A queued call runs collectOutcome on the window thread; it works by name because
    // collectOutcome is Q_INVOKABLE.
    QMetaObject::invokeMethod(this, "collectOutcome", Qt::QueuedConnection);
  });
}

void DebugPage::collectOutcome() {
  std::optional<Outcome> o;
  {
    std::lock_guard l(outcomeMutex_);
    // The swap leaves outcome_ empty, so a second call finds nothing and does nothing.
    o.swap(outcome_);
  }
  if (o) commandEnded(o->command, o->result, std::move(o->page));
}

void DebugPage::commandEnded(Command command, const DebugResult& result,
                             std::vector<std::uint8_t> page) {
  setRunning(false);
  // A stopped command that failed falls through and shows its own result; only one that succeeded
  // despite the stop is reported as stopped late.
  if (stopAsked_->load() && result.ok) {
    // The command went out before the stop; what it did is said, a read
    // page is not shown.
    const QString port = QString::fromStdString(SlotName(runningPort_));
    showResult({false, text(text::kDebugStoppedLate).arg(port).toStdString() + " " + result.text});
    return;
  }
  // Only a successful read replaces the view; a write, an erase or a failure leaves the view as it
  // was.
  if (result.ok && command == Command::Read)
    view_->setPlainText(QString::fromStdString(FormatHexDump(page)));
  showResult(result);
}

void DebugPage::StopClick() {
  // Does nothing when no command runs or a stop was already asked; the final status comes from
  // commandEnded.
  if (!running_ || stopAsked_->load()) return;
  stopAsked_->store(true);
  stop_->setEnabled(false);
  status_->setText(text(text::kDebugStopping).arg(QString::fromStdString(SlotName(runningPort_))));
}

void DebugPage::PhysicalReadClick() {
  if (running_) return;
  start(Command::Read, chip_->text().toStdString(), block_->text().toStdString(), {});
}

void DebugPage::PhysicalWriteClick() {
  if (running_) return;
  const std::string chip = chip_->text().toStdString(), block = block_->text().toStdString();
  // The whole text of the view is the dump to write; DebugTools checks and parses it.
  const std::string dump = view_->toPlainText().toStdString();
  // A write that would be refused is refused without a question.
  if (const DebugResult check = tools_.CheckWrite(chip, block, dump); !check.ok)
    return showResult(check);
  if (!confirmed(text::kDebugWriteQuestion, chip, block)) return;
  start(Command::Write, chip, block, dump);
}

void DebugPage::EraseBlockClick() {
  if (running_) return;
  const std::string chip = chip_->text().toStdString(), block = block_->text().toStdString();
  if (const DebugResult check = tools_.CheckErase(chip, block); !check.ok) return showResult(check);
  if (!confirmed(text::kDebugEraseQuestion, chip, block)) return;
  start(Command::Erase, chip, block, {});
}

// The tab widget takes ownership of the page when it is added. findChild searches all descendants
// for the object named "BadView". When it is found, the debug page is inserted at its index, in
// front of it; otherwise the page is added at the end. Either way its tab starts hidden.
DebugPage* AddDebugPage(QTabWidget* pages, Station& station, Operator& questions) {
  auto* page = new DebugPage(station, questions);
  const QString caption = QString::fromUtf8(kDebugPageCaption);
  QWidget* badView = pages->findChild<QWidget*>(QStringLiteral("BadView"));
  const int at = badView ? pages->indexOf(badView) : -1;
  const int index = at >= 0 ? pages->insertTab(at, page, caption) : pages->addTab(page, caption);
  pages->setTabVisible(index, false);
  return page;
}

}  // namespace kvx::ui

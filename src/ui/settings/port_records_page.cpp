/*
 * Lists the port map's lines and offers a button that forgets them once the operator confirms.
 * load reads the list when the page is shown, then once a second through reload_, which showEvent
 * starts and hideEvent stops, so the page polls only while it is visible.
 */
#include "ui/settings/port_records_page.h"

#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/settings/page_widgets.h"
#include "ui/window_texts.h"

namespace kvx::ui {

PortRecordsPage::PortRecordsPage(std::shared_ptr<const SettingsContext> ctx, QWidget* parent)
    : QWidget(parent), ctx_(std::move(ctx)) {
  setObjectName(QStringLiteral("TabSheet3"));
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("PortList"));
  auto* clear = new QPushButton(QStringLiteral("清除端口记录"), this);
  clear->setObjectName(QStringLiteral("ClearPorts"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(list_, 1);
  layout->addWidget(clear, 0, Qt::AlignRight);
  // The language is taken once here, and each click looks up the question's text in it.
  const Language language = ctx_->messages.language();
  texts_ = AddTextCarriers(this, nullptr, {text::kClearPortsQuestion}, language);
  connect(clear, &QPushButton::clicked, this, [this, language] {
    // The sockets' numbers are what the labels on the hubs match: losing
    // them is asked first, as kvx-mp ports --forget asks.
    const std::size_t records = ctx_->portList ? ctx_->portList().size() : 0;
    // With no records, or with no portList set, the button does nothing and asks nothing.
    if (records == 0) return;
    // The record count fills the question's lowest-numbered placeholder, so five lines put 5 into
    // the text.
    const QString question = CarriedText(*texts_, text::kClearPortsQuestion, language).arg(records);
    const MessageCatalogue& m = ctx_->messages;
    if (!ctx_->op.confirm({msg::kWarning, 0, m.str(msg::kWarning), question.toStdString()})) return;
    if (ctx_->clearPorts) ctx_->clearPorts();
    load();
  });
  reload_.setInterval(1000);
  connect(&reload_, &QTimer::timeout, this, &PortRecordsPage::load);
}

void PortRecordsPage::load() {
  const std::vector<std::string> lines =
      ctx_->portList ? ctx_->portList() : std::vector<std::string>{};
  // The selected row is kept only if the new list still reaches it: row 7 selected with five lines
  // passes -1 instead.
  SetListItems(list_, lines, list_->currentRow() < int(lines.size()) ? list_->currentRow() : -1);
}

void PortRecordsPage::showEvent(QShowEvent* event) {
  // The list is loaded before the timer starts, so the page is current at once rather than a
  // second later.
  load();
  reload_.start();
  QWidget::showEvent(event);
}

void PortRecordsPage::hideEvent(QHideEvent* event) {
  reload_.stop();
  QWidget::hideEvent(event);
}

}  // namespace kvx::ui

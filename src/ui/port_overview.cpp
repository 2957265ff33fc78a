/*
 * Draws every port as a small button tile laid out in a grid and turns a click on any tile into a
 * request for that port's number. PortOverview creates one PortTile per port, kColumns to a row,
 * and re-emits each tile's clicked signal as portChosen with the tile's index. Each PortTile keeps
 * the last TileView it was given; setView stores a new view only when it differs, and paintEvent
 * draws everything from that stored view.
 */
#include "ui/port_overview.h"

#include <QGridLayout>
#include <QPainter>

namespace kvx::ui {
namespace {

const QColor kRunningFill(0xb8, 0xd8, 0xf8);  // the bars' fill
const QColor kPassedBack(0xe4, 0xf0, 0xff);
const QColor kFailedBack(0xff, 0xd8, 0xd8);
const QColor kIdleBack(0xf4, 0xf4, 0xf4);
const QColor kRemovedInk(0x90, 0x90, 0x90);

}  // namespace

PortTile::PortTile(int port, QWidget* parent) : QAbstractButton(parent), port_(port) {
  setObjectName(QStringLiteral("Tile%1").arg(port));
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Every field is compared, so a poll that hands over an unchanged view neither resets the tool tip
// nor schedules a repaint.
void PortTile::setView(const TileView& view) {
  if (view.state == view_.state && view.colour == view_.colour && view.percent == view_.percent &&
      view.result == view_.result && view.removed == view_.removed && view.used == view_.used &&
      view.toolTip == view_.toolTip)
    return;
  view_ = view;
  setToolTip(view.toolTip);
  update();
}

// An idle port gets an empty second line, a running one "NN%", and a passed or failed one its
// result text.
QString PortTile::detailText() const {
  switch (view_.state) {
    case PortState::Running:
      return QStringLiteral("%1%").arg(view_.percent);
    case PortState::Passed:
    case PortState::Failed:
      return view_.result;
    case PortState::Idle:
      break;
  }
  return {};
}

QSize PortTile::sizeHint() const {
  return {76, 40};
}

QSize PortTile::minimumSizeHint() const {
  return {56, 34};
}

void PortTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The frame is one pixel smaller on the right and bottom so that drawRect's one-pixel outline
  // stays inside the widget.
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  QColor back = kIdleBack;
  if (view_.state == PortState::Passed) back = kPassedBack;
  if (view_.state == PortState::Failed) back = kFailedBack;
  painter.fillRect(frame, back);
  if (view_.state == PortState::Running) {
    // The fill is proportional to the percentage with integer division, e.g. a frame 75 pixels
    // wide at 40 percent fills 75*40/100 = 30 pixels.
    const int filled = frame.width() * view_.percent / 100;
    painter.fillRect(QRect(frame.left(), frame.top(), filled, frame.height()), kRunningFill);
  }
  // A removed disk overrides the colour; a port with no disk and no result is outlined in a fixed
  // grey whatever its colour.
  const QColor ink = view_.removed ? kRemovedInk : (view_.used ? view_.colour : QColor(0xa0, 0xa0, 0xa0));
  painter.setPen(QPen(ink, view_.state == PortState::Failed && !view_.removed ? 2 : 1));
  painter.drawRect(frame);

  QFont number = font();
  number.setBold(true);
  painter.setFont(number);
  const QRect top(frame.left() + 3, frame.top() + 1, frame.width() - 6, frame.height() / 2);
  // Ports are counted from 0 but shown from 1, so port 0 is labelled "1".
  painter.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, QString::number(port_ + 1));
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  painter.setFont(small);
  const QRect bottom(frame.left() + 3, frame.top() + frame.height() / 2, frame.width() - 6,
                     frame.height() / 2 - 1);
  // Text too long for the lower half ends in an ellipsis rather than running past the frame.
  const QString detail = painter.fontMetrics().elidedText(detailText(), Qt::ElideRight, bottom.width());
  painter.drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter, detail);
  if (view_.removed) {
    // A removed disk's tile is crossed out lightly, its result still readable.
    painter.setPen(QPen(kRemovedInk, 1, Qt::DashLine));
    painter.drawLine(frame.topRight(), frame.bottomLeft());
  }
}

PortOverview::PortOverview(QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setSpacing(3);
  for (int k = 0; k < kPortCount; ++k) {
    auto* t = new PortTile(k, this);
    // Row and column come from the index, e.g. port 10 with 8 columns goes to row 1, column 2.
    grid->addWidget(t, k / kColumns, k % kColumns);
    tiles_[std::size_t(k)] = t;
    // k is captured by value, so each tile reports its own port.
    connect(t, &QAbstractButton::clicked, this, [this, k] { emit portChosen(k); });
  }
}

}  // namespace kvx::ui

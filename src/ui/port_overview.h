#pragma once
// The overview page: all 64 ports at once as small tiles (port number, the
// port's colour, its percentage while running or its result and bin after).
// A click on a tile asks the window to show that port's tab.

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>
#include <array>

#include "core/port_display.h"
#include "core/port_record.h"

namespace kvx::ui {

// What one tile shows, worked out by the window from the port's view.
struct TileView {
  PortState state = PortState::Idle;
  QColor colour;        // the port's text colour
  int percent = 0;      // while running
  QString result;       // after the job: a short word and the bin
  bool removed = false;  // drawn greyed
  bool used = false;     // a disk or a result is on the port
  QString toolTip;
};

class PortTile final : public QAbstractButton {
  Q_OBJECT
 public:
  PortTile(int port, QWidget* parent);
  void setView(const TileView& view);
  const TileView& view() const { return view_; }
  // The second line as drawn: the percentage or the result.
  QString detailText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int port_;
  TileView view_;
};

class PortOverview final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kColumns = 8;
  explicit PortOverview(QWidget* parent = nullptr);
  PortTile* tile(int port) const { return tiles_[std::size_t(port)]; }

 signals:
  void portChosen(int port);

 private:
  std::array<PortTile*, kPortCount> tiles_{};
};

}  // namespace kvx::ui

#pragma once
// A window over a station on test doubles, and waiting the way an operator
// does: letting the window's timers run until something shows.

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "engine/port_records.h"
#include "support/wait_for.h"
#include "ui/demo_station.h"
#include "ui/main_window.h"
#include "ui/text_progress_bar.h"

namespace kvx::test {

// Runs the event loop until `done` holds or `ms` milliseconds have passed.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  return WaitFor(done, std::chrono::milliseconds(ms), [] { QTest::qWait(5); });
}

class WindowFixture {
 public:
  ScriptedOperator op;
  DemoStation demo{op};
  Station& station = *demo.station;
  std::unique_ptr<ui::MainWindow> window;

  WindowFixture() {
    window = std::make_unique<ui::MainWindow>(station, op);
    window->show();
  }
  ~WindowFixture() {
    // Whatever a test left running ends before the station goes.
    for (int k = 0; k < kPortCount; ++k) PortRecords::Of(station, k).Running.store(0);
    station.WaitForIdle();
    window.reset();
  }

  QPushButton* button(int port) const {
    return window->findChild<QPushButton*>(QStringLiteral("Disk%1").arg(port));
  }
  ui::TextProgressBar* bar(int port) const {
    return window->findChild<ui::TextProgressBar*>(QStringLiteral("p%1").arg(port));
  }
  QPushButton* command(const char* name) const {
    return window->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  // Attaches ports and lets the window show their enabled buttons.
  void attach(std::initializer_list<int> ports) {
    for (int k : ports) demo.attach(k);
    window->pollStation();
  }
  // The window queues its starts to the station's starter thread; Space
  // returns once the starter has served the start it queued.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window.get(), k, mods);
    if (k == Qt::Key_Space) {
      EXPECT_TRUE(startsServed());
    }
  }
  // Waits until no queued start is left, then lets the window show the ports.
  bool startsServed() {
    if (!WaitUntil([&] { return !station.startPending(); })) return false;
    window->pollStation();
    return true;
  }
  bool idle() const { return !station.anyBusy(); }
  // Lets the window run until `n` more polls have passed: what it had
  // posted before has been handled, and what a poll would show is shown.
  bool nextPolls(int n = 2) {
    const auto until = window->pollStats().polls + std::uint64_t(n);
    return WaitUntil([&] { return window->pollStats().polls >= until; });
  }
  // Lets port `k`'s job pass `n` more steps: each step looks at the stop
  // request, so a job that did pass them was not told to stop.
  bool jobGoesOn(int k, int n = 3) {
    const int until = demo.sequence.steps[std::size_t(k)].load() + n;
    return WaitUntil([&] { return demo.sequence.steps[std::size_t(k)].load() >= until; });
  }
  bool showsResult(int port, BarColour colour) const {
    const ui::TextProgressBar* b = bar(port);
    const Rgb rgb = ColourRgb(colour);
    // A failure's line leads with "FAILED at ...", the result line after it.
    const QString text = b->text();
    return (text.startsWith(QStringLiteral("Finished.")) ||
            text.contains(QStringLiteral("   Finished."))) &&
           b->textColour() == QColor(rgb.r, rgb.g, rgb.b);
  }
};

}  // namespace kvx::test

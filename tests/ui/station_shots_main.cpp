// kvx-station-shots: screenshots of the desktop station on the simulator,
// the same runtime, production sequence and window as `kvx-station --sim N`:
//
//   kvx-station-shots [--ports N | --sim-profile FILE] --shots DIR [--prefix NAME]
//
// It starts a station on N simulated disks (demo pace), or on the disks and
// USB tree of a simulation profile (a disk at 12 Mbit/s shows its link
// warning), in a new station folder (which gets the shipped language files),
// waits until every disk is identified, starts all ports by the Space key,
// pulls disk 3 in the middle of its job, lets disk 8's table writes fail and
// stops port 6 by its button, and saves <prefix>-production.png while the
// jobs run,
// <prefix>-finished.png when they have ended (the first tab: the failed
// ports' reasons, the removed disk, the yield panel), <prefix>-overview.png
// (all 64 ports), <prefix>-large.png (the window at 1600x1000),
// <prefix>-settings-<page>.png of every settings page at the start size
// (hidden ones shown for the picture; the debug page after reading a page of
// slot 0's disk), then closes the window by its keys, answering OK.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "engine/port_records.h"
#include "runtime/station_runtime.h"
#include "sim/simulator.h"
#include "ui/main_window.h"
#include "ui/station_window.h"

using namespace kvx;
namespace fs = std::filesystem;

namespace {

void SendKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
  QCoreApplication::sendEvent(w, &press);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int ports = 16;
  QString shots, prefix = QStringLiteral("station"), profile;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--ports")
      ports = std::clamp(args[i + 1].toInt(), 4, kPortCount);
    else if (args[i] == "--shots")
      shots = args[i + 1];
    else if (args[i] == "--prefix")
      prefix = args[i + 1];
    else if (args[i] == "--sim-profile")
      profile = args[i + 1];
  }
  if (shots.isEmpty()) {
    std::fputs(
        "usage: kvx-station-shots [--ports N | --sim-profile FILE] --shots DIR [--prefix NAME]\n",
        stderr);
    return 2;
  }

  // A new station folder of its own: the station installs the shipped
  // language file of the locale itself, as for an operator's new folder.
  const fs::path home = fs::temp_directory_path() / ("kvx-station-shots-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  struct RemoveHome {
    fs::path path;
    ~RemoveHome() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } removeHome{home};

  FixedAnswerOperator yes(true);
  RuntimeOptions options;
  options.home = home;
  if (profile.isEmpty())
    options.simDisks = ports;
  else
    options.simProfile = fs::absolute(profile.toStdString());
  std::string error;
  std::unique_ptr<StationRuntime> runtime = StationRuntime::Create(options, yes, error);
  if (!runtime) {
    std::fprintf(stderr, "kvx-station-shots: %s\n", error.c_str());
    return 2;
  }
  if (!profile.isEmpty()) ports = std::min(SimulatorOf(*runtime)->diskCount(), kPortCount);
  Station& station = runtime->station();
  StationRuntime* rt = runtime.get();
  station.hooks().stopAuxiliaryThreads = [rt] { rt->stopHotplug(); };
  station.hooks().saveSettings = [rt] {
    std::string reason;
    if (!rt->saveSettings(reason)) std::fprintf(stderr, "config.dat: %s\n", reason.c_str());
  };
  // Disk 3 is pulled in the middle of its job (the 40th table write), so one
  // port ends red.
  sim::Faults pulled;
  pulled.unplugOn = {{0xD5, 40}};
  SimulatorOf(*runtime)->injectFaults(3, pulled);
  // Disk 8's table writes fail from the 30th on: a failure with a reason.
  sim::Faults failing;
  failing.senses = {{0xD5, 0x03, 0x0C, 0x00, 30, 0}};
  if (ports > 8) SimulatorOf(*runtime)->injectFaults(8, failing);

  ui::StationWindow built = ui::BuildStationWindow(*runtime, yes);
  if (!built.languageNotice.empty())
    std::fprintf(stderr, "language: %s\n", built.languageNotice.c_str());
  ui::MainWindow& window = *built.window;
  window.setRefreshPorts([rt] { rt->requestRefresh(); });
  window.show();
  runtime->startHotplug();

  QDir().mkpath(shots);
  auto save = [&](const std::string& name) {
    const QString file = shots + "/" + prefix + "-" + QString::fromStdString(name) + ".png";
    const bool ok = window.grab().save(file);
    std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(file));
  };
  auto identified = [&] {
    for (int k = 0; k < ports; ++k)
      if (PortRecords::Of(station, k).FlashTypeIndex < 0 ||
          !station.display(k).snapshot().buttonEnabled)
        return false;
    return true;
  };

  QTimer steps;
  int phase = 0;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&steps, &QTimer::timeout, [&] {
    switch (phase) {
      case 0:  // every disk found and identified: start them all
        if (!identified()) return;
        SendKey(&window, Qt::Key_Space);
        clock.restart();
        phase = 1;
        return;
      case 1:
        if (clock.elapsed() < 1200) return;
        station.PortButtonClick(6);  // "Stop it?" answered OK
        phase = 2;
        return;
      case 2:
        if (clock.elapsed() < 2500) return;
        save("production");
        phase = 3;
        return;
      case 3:
        if (station.anyBusy()) return;
        QTest::qWait(300);
        {
          QTabWidget* tabs = window.portPages();
          tabs->setCurrentIndex(0);
          QTest::qWait(100);
          save("finished");
          tabs->setCurrentIndex(tabs->count() - 1);
          QTest::qWait(100);
          save("overview");
          const QSize start = window.size();
          window.resize(1600, 1000);
          tabs->setCurrentIndex(0);
          QTest::qWait(300);
          save("large");
          window.resize(start);
          QTest::qWait(200);
        }
        SendKey(&window, Qt::Key_S, Qt::ControlModifier);
        {
          QTabWidget* tabs = window.settingsPages();
          for (int i = 0; i < tabs->count(); ++i) {
            tabs->setTabVisible(i, true);
            tabs->setCurrentIndex(i);
            // The debug page shows a page of slot 0's disk, read at once.
            if (auto* read = tabs->widget(i)->findChild<QPushButton*>(QStringLiteral("PhysicalRead")))
              read->click();
            QTest::qWait(150);
            save("settings-" + tabs->widget(i)->objectName().toStdString());
          }
        }
        SendKey(&window, Qt::Key_Escape);  // back to production, settings saved
        SendKey(&window, Qt::Key_Escape);  // and close, answering OK
        phase = 4;
        return;
      default:
        return;
    }
  });
  steps.start(50);
  QTimer::singleShot(120000, [&] {
    std::puts("kvx-station-shots: the production did not end in time");
    QCoreApplication::exit(1);
  });
  const int rc = app.exec();
  runtime->stopHotplug();
  return rc;
}

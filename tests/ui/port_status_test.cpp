// What the production view tells at a glance: a failed port's reason at the
// port, a pulled disk's slot kept greyed, counts on the tabs, the overview of
// all 64 ports, Stop All only while something runs, and a start size that
// shows everything.
#include <gtest/gtest.h>

#include <QLabel>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <atomic>
#include <thread>

#include "config/config_test_support.h"
#include "engine/port_records.h"
#include "runtime/station_runtime.h"
#include "support/wait_for.h"
#include "ui/language_texts.h"
#include "ui/port_overview.h"
#include "ui/station_window.h"
#include "ui/window_test_support.h"
#include "ui/yield_panel.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

QString Mark(QPushButton* b) {
  return b->property("mark").toString();
}

TEST(PortStatus, AFailedPortShowsItsReasonAtTheBarTheButtonAndTheTile) {
  WindowFixture f;
  f.demo.sequence.plans[2].outcome = DemoOutcome::Fail;
  f.attach({1, 2});
  PortRecords::Of(f.station, 1).DriveLetter.clear();  // its volume is not known at the start
  f.key(Qt::Key_Space);
  ASSERT_TRUE(WaitUntil([&] {
    return f.showsResult(1, BarColour::Blue) && f.showsResult(2, BarColour::Red) &&
           !f.station.anyBusy();
  }));
  ASSERT_TRUE(f.nextPolls());
  const QString reason = QString::fromStdString(f.station.messages().str(msg::kEraseError));
  ASSERT_FALSE(reason.isEmpty());

  // The line leads with the step and the reason (cut short on the bar, whole
  // in the tip); the result line keeps its form after it.
  const QString failed = f.bar(2)->text();
  const QString step = QStringLiteral("FAILED at High format: ");
  EXPECT_TRUE(failed.startsWith(step + reason.simplified().left(45)) ||
              failed.startsWith(step + reason.simplified() + "   "))
      << failed.toStdString();
  EXPECT_TRUE(failed.contains("   Finished. Bad Pages 2  Size: ")) << failed.toStdString();
  EXPECT_TRUE(f.bar(2)->toolTip().startsWith(step + reason.simplified()))
      << f.bar(2)->toolTip().toStdString();
  EXPECT_EQ(Mark(f.button(2)), "failed");
  EXPECT_FALSE(f.bar(1)->text().contains("FAILED"));
  EXPECT_TRUE(f.bar(1)->toolTip().isEmpty());
  EXPECT_EQ(Mark(f.button(1)), "");

  ui::PortOverview* overview = f.window->overview();
  EXPECT_EQ(overview->tile(2)->detailText(), "FAIL");
  EXPECT_EQ(overview->tile(1)->detailText(), "OK BIN-2");
  EXPECT_TRUE(overview->tile(2)->toolTip().contains(step + reason.simplified()));
  EXPECT_EQ(overview->tile(5)->detailText(), "") << "no disk, no job";

  // Every job's node in the bad-page report names its port, whether or not
  // the disk's volume was known.
  auto* tree = f.window->findChild<QTreeWidget*>("BadBlkView");
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QStringList nodes;
  for (int i = 0; i < 2; ++i) nodes << tree->topLevelItem(i)->text(0);
  nodes.sort();
  EXPECT_EQ(nodes[0], "Port-2") << nodes.join('|').toStdString();
  EXPECT_TRUE(nodes[1].startsWith("Port-3 /media/kvx3")) << nodes.join('|').toStdString();
}

TEST(PortStatus, APulledDiskKeepsItsResultGreyedUntilAnotherDiskArrives) {
  WindowFixture f;
  f.demo.sequence.plans[4] = {0, 2ms, DemoOutcome::UntilStopped, 0};
  f.attach({4});
  f.station.PortButtonClick(4);
  ASSERT_TRUE(f.jobGoesOn(4));
  // Discovery's part when the disk leaves a busy port; the job then ends on
  // its failing commands (here: a stop).
  PortRecords::Of(f.station, 4).Present.store(0);
  PortRecords::Of(f.station, 4).Running.store(0);
  ASSERT_TRUE(WaitUntil([&] { return f.idle(); }));
  ASSERT_TRUE(f.nextPolls());

  const QString removed = "[disk removed]";
  const QString line = f.bar(4)->text();
  // The pulled disk stopped its job, not the operator.
  EXPECT_TRUE(line.startsWith("FAILED at ")) << line.toStdString();
  EXPECT_TRUE(line.contains("   Finished.")) << line.toStdString();
  EXPECT_TRUE(line.contains("  " + removed)) << line.toStdString();
  const Rgb red = ColourRgb(BarColour::Red);
  EXPECT_NE(f.bar(4)->textColour(), QColor(red.r, red.g, red.b)) << "greyed";
  EXPECT_GT(f.bar(4)->textColour().red(), f.bar(4)->textColour().blue()) << "still reddish";
  EXPECT_TRUE(f.bar(4)->toolTip().contains("disk removed"));
  EXPECT_EQ(Mark(f.button(4)), "removed");
  EXPECT_TRUE(f.window->overview()->tile(4)->view().removed);

  // More polls change nothing: the slot is not blanked.
  ASSERT_TRUE(f.nextPolls(4));
  EXPECT_EQ(f.bar(4)->text(), line);

  // Another disk in the socket (what discovery does on arrival).
  PortRecords::DisplayOf(f.station, 4).newDisk();
  f.attach({4});
  ASSERT_TRUE(f.nextPolls());
  EXPECT_EQ(f.bar(4)->text(), "");
  EXPECT_EQ(Mark(f.button(4)), "");
  EXPECT_FALSE(f.window->overview()->tile(4)->view().removed);
  EXPECT_EQ(f.window->overview()->tile(4)->detailText(), "");
}

TEST(PortStatus, TabCaptionsCountDoneFailedAndRunningPortsInTheLanguagesPattern) {
  WindowFixture f;
  QTabWidget* pages = f.window->portPages();
  f.demo.sequence.plans[2].outcome = DemoOutcome::Fail;
  f.demo.sequence.plans[3] = {0, 2ms, DemoOutcome::UntilStopped, 0};
  f.attach({0, 1, 2, 3, 17});
  f.key(Qt::Key_Space);
  ASSERT_TRUE(WaitUntil([&] {
    return f.showsResult(0, BarColour::Blue) && f.showsResult(1, BarColour::Blue) &&
           f.showsResult(2, BarColour::Red) && f.showsResult(17, BarColour::Blue) &&
           f.station.busy(3);
  }));
  ASSERT_TRUE(f.nextPolls());
  EXPECT_EQ(pages->tabText(0), "量产进度一屏: 2 passed, 1 failed, 1 running");
  EXPECT_EQ(pages->tabText(1), "量产进度二屏: 1 passed, 0 failed, 0 running");
  EXPECT_EQ(pages->tabText(2), "量产进度三屏") << "no job there: the caption alone";

  // A language file's caption and pattern take the place of the built-in ones.
  ui::ApplyLanguageTexts(*f.window, {{"MainForm.ProgressSheet1.Caption", "Ports 1-16"},
                                     {"MainForm.TextTabState.Caption", "%1 ok / %2 bad / %3 busy"}});
  ASSERT_TRUE(f.nextPolls());
  EXPECT_EQ(pages->tabText(0), "Ports 1-16: 2 ok / 1 bad / 1 busy");

  PortRecords::Of(f.station, 3).Running.store(0);  // stopped: counted as failed
  ASSERT_TRUE(WaitUntil([&] { return f.idle(); }));
  ASSERT_TRUE(f.nextPolls());
  EXPECT_EQ(pages->tabText(0), "Ports 1-16: 2 ok / 2 bad / 0 busy");
}

TEST(PortStatus, AllSixtyFourPortsOnTheOverviewAndATileClickShowsItsTab) {
  WindowFixture f;
  QTabWidget* pages = f.window->portPages();
  ASSERT_EQ(pages->count(), 5) << "four tabs of 16 ports and the overview";
  ASSERT_EQ(pages->widget(4), f.window->overview());
  pages->setCurrentIndex(4);
  ASSERT_TRUE(f.nextPolls());
  for (int k = 0; k < kPortCount; ++k) {
    ui::PortTile* tile = f.window->overview()->tile(k);
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->isVisible()) << k;
  }
  for (int k : {37, 0, 63, 16}) {
    pages->setCurrentIndex(4);
    QTest::mouseClick(f.window->overview()->tile(k), Qt::LeftButton);
    EXPECT_EQ(pages->currentIndex(), k / 16) << k;
    EXPECT_TRUE(f.bar(k)->isVisible()) << k;
  }
}

TEST(PortStatus, TheYieldPanelCountsTheBatchAndStartsAgainWithANewBatch) {
  WindowFixture f;
  ui::YieldPanel* panel = f.window->yieldPanel();
  ASSERT_NE(panel, nullptr);
  auto figures = [&] {
    QStringList out;
    for (int row = 0; row < 4; ++row) out << panel->figure(row);
    return out.join(' ').toStdString();
  };
  EXPECT_EQ(figures(), "0 0 0 0");
  f.demo.sequence.plans[3].outcome = DemoOutcome::Fail;
  f.demo.sequence.plans[5] = {0, 2ms, DemoOutcome::UntilStopped, 0};
  f.attach({0, 1, 2, 3, 5});
  f.key(Qt::Key_Space);
  // started, passed, failed, running
  ASSERT_TRUE(WaitUntil([&] { return figures() == "5 3 1 1"; })) << figures();
  EXPECT_EQ(panel->binsText(), "BIN-2: 3");
  EXPECT_NE(panel->stagesText(), "-");
  EXPECT_TRUE(panel->stagesText().endsWith(": 1")) << panel->stagesText().toStdString();
  EXPECT_NE(panel->figure(4), "-") << "disks per hour once a disk has ended";

  // A new batch while port 5 still runs: it counts in the new batch.
  QTest::mouseClick(panel->newBatchButton(), Qt::LeftButton);
  EXPECT_EQ(figures(), "1 0 0 1");
  EXPECT_EQ(panel->binsText(), "-");
  PortRecords::Of(f.station, 5).Running.store(0);
  ASSERT_TRUE(WaitUntil([&] { return figures() == "1 0 1 0"; })) << figures();
  f.station.PortButtonClick(0);
  ASSERT_TRUE(WaitUntil([&] { return figures() == "2 1 1 0"; })) << figures();
}

// A passed disk that matched no capacity bin says so in words, on its tile
// and in the yield, instead of a "BIN-0" that reads like a class.
TEST(PortStatus, ADiskInNoBinSaysSoOnItsTileAndInTheYield) {
  WindowFixture f;
  BatchYield y;
  y.started = y.passed = 3;
  y.passedPerBin = {{0, 2}, {1, 1}};
  f.window->yieldPanel()->showYield(y);
  EXPECT_EQ(f.window->yieldPanel()->binsText(), "no bin: 2   BIN-1: 1");

  PortDisplay& port = PortRecords::DisplayOf(f.station, 6);
  port.beginJob();
  port.setBar("Finished. Bad Pages 0  Size: 2 (Fixed: 2)MB    0:0:1       BIN-0", BarColour::Blue,
              0);
  port.endJob(PortState::Passed, "", 0);
  ASSERT_TRUE(f.nextPolls());
  EXPECT_EQ(f.window->overview()->tile(6)->detailText(), "OK no bin");
}

// Auto-start starts jobs from the refresh thread while the window collects
// the ended ones: every job is counted once, none is read while it runs. (A
// socket's next job needs a new disk, so a round starts only once the panel
// counted the last one.)
TEST(PortStatus, TheYieldPanelCountsJobsThatAnotherThreadStarts) {
  WindowFixture f;
  ui::YieldPanel* panel = f.window->yieldPanel();
  ASSERT_NE(panel, nullptr);
  std::atomic<int> passedShown{0};
  auto figures = [&] {
    QStringList out;
    for (int row = 0; row < 4; ++row) out << panel->figure(row);
    passedShown = panel->figure(1).toInt();
    return out.join(' ').toStdString();
  };
  f.attach({0, 1, 2});
  constexpr int kRounds = 10;
  std::atomic<int> started{0};
  std::atomic<bool> stuck{false};
  std::thread starter([&] {
    for (int round = 0; round < kRounds && !stuck.load(); ++round) {
      if (!WaitFor([&] { return f.idle() && passedShown.load() == started.load(); }))
        stuck = true;
      started += int(f.station.StartPorts({0, 1, 2}).size());
    }
  });
  const bool counted = WaitUntil(
      [&] {
        const std::string shown = figures();  // also tells the starter what was counted
        return stuck.load() || (started.load() == 3 * kRounds && shown == "30 30 0 0");
      },
      60000);
  starter.join();
  EXPECT_FALSE(stuck.load()) << started.load() << " started; the panel shows " << figures();
  EXPECT_TRUE(counted) << started.load() << " started; the panel shows " << figures();
}

TEST(PortStatus, StopAllIsEnabledOnlyWhileAJobRuns) {
  WindowFixture f;
  QPushButton* stopAll = f.command("StopAll");
  EXPECT_FALSE(stopAll->isEnabled()) << "nothing runs at start";
  f.key(Qt::Key_Space);  // Start All with no disk: still nothing runs
  ASSERT_TRUE(f.nextPolls());
  EXPECT_FALSE(stopAll->isEnabled());

  f.demo.sequence.plans[6] = {0, 2ms, DemoOutcome::UntilStopped, 0};
  f.attach({6});
  f.station.PortButtonClick(6);
  ASSERT_TRUE(WaitUntil([&] { return stopAll->isEnabled(); }));
  PortRecords::Of(f.station, 6).Running.store(0);
  ASSERT_TRUE(WaitUntil([&] { return f.idle(); }));
  ASSERT_TRUE(WaitUntil([&] { return !stopAll->isEnabled(); }));
}

TEST(PortStatus, TheStartSizeShowsThePortRowsTheCommandsAndTheWholeStatusBar) {
  WindowFixture f;
  ASSERT_TRUE(f.nextPolls());
  const QRect inside = f.window->rect();
  auto fits = [&](QWidget* w) {
    const QRect r(w->mapTo(f.window.get(), QPoint(0, 0)), w->size());
    return w->isVisible() && inside.contains(r);
  };
  EXPECT_NE(f.window->minimumSize(), f.window->maximumSize()) << "resizable";
  for (int k : {0, 15}) EXPECT_TRUE(fits(f.bar(k))) << k;
  for (const char* name : {"StartAll", "StopAll", "Setup", "RefeshPort", "Exit"})
    EXPECT_TRUE(fits(f.command(name))) << name;
  for (int i = 0; i < 7; ++i) {
    auto* panel = f.window->findChild<QLabel*>(QStringLiteral("sbarPanel%1").arg(i));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(fits(panel)) << i;
    EXPECT_GE(panel->width(), panel->sizeHint().width()) << i << " cut: " << panel->text().toStdString();
  }
}

// Port discovery's link warnings on the simulator's USB tree (a disk at
// 12 Mbit/s, a host controller over its device limit) at the warned ports
// and in the status bar, worded by the language file of the locale.
TEST(PortStatus, LinkAndControllerWarningsShowAtTheirPortsAndInTheStatusBar) {
  // Bus 1 and bus 2 are the two halves of one controller carrying a hub and
  // three disks, disk 1 at 12 Mbit/s; bus 3 is another controller.
  constexpr const char* kProfile = R"({"disks": [{}, {}, {}, {}],
    "usb": [
      {"bus": 1, "controller": "0000:00:14.0",
       "ports": [{"hub": [{"disk": 0}, {"disk": 1, "speed": 12}, "empty"]}]},
      {"bus": 2, "controller": "0000:00:14.0", "ports": [{"disk": 2}]},
      {"bus": 3, "controller": "0000:05:00.0", "ports": [{"disk": 3}]}]})";
  struct Case {
    std::uint32_t locale;
    const char* slowMark;
    const char* slow;
    const char* controllerMark;
    const char* controller;       // the whole warning
    const char* controllerShort;  // what the status bar and a port's tool tip show
  } cases[] = {
      {kLocaleEnglishUs, "slow USB link", "USB 1.1 link: check the cable or hub",
       "controller overloaded",
       "Host controller 0000:00:14.0 carries 4 USB devices (limit 3); slots behind it: Port-1 "
       "Port-2 Port-3",
       "Controller 0000:00:14.0 overloaded: 4 USB devices"},
      {kLocaleChineseTaiwan, "USB 低速連線", "USB 1.1 連線：請檢查傳輸線或集線器", "控制器過載",
       "主控制器 0000:00:14.0 連接了 4 個 USB 裝置（上限 3）；其後的連接埠：Port-1 Port-2 Port-3",
       "控制器 0000:00:14.0 過載：4 個 USB 裝置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slowMark);
    TempDir home;
    WriteBytes(home / "profile.json", kProfile);
    ScriptedOperator op;
    RuntimeOptions o;
    o.home = home.path();
    o.localeId = c.locale;
    o.simProfile = home / "profile.json";
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    ASSERT_TRUE(rt) << error;
    rt->discovery().setControllerDeviceLimit(3);
    ui::StationWindow built = ui::BuildStationWindow(*rt, op);
    ASSERT_EQ(built.languageNotice, "");
    ui::MainWindow& window = *built.window;
    window.show();
    const int minimumWidth = window.minimumSizeHint().width();
    auto bar = [&](int k) {
      return window.findChild<ui::TextProgressBar*>(QStringLiteral("p%1").arg(k));
    };
    auto* panel = window.findChild<QLabel*>("sbarLinks");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isHidden());

    rt->refreshNow();
    const QString slow = QString::fromUtf8(c.slow), controller = QString::fromUtf8(c.controller);
    const QString controllerShort = QString::fromUtf8(c.controllerShort);
    const QString slowMark = QString::fromUtf8(c.slowMark);
    const QString controllerMark = QString::fromUtf8(c.controllerMark);
    ASSERT_TRUE(WaitUntil([&] { return !panel->isHidden(); }));
    // The status bar: the short form, whole in the room the window's start
    // size leaves it beside the panels; the warning in full in its tool tip.
    EXPECT_EQ(panel->text(), controllerShort);
    EXPECT_EQ(panel->toolTip(), controller);
    window.resize(ui::kWindowWidth, ui::kWindowHeight);
    EXPECT_TRUE(WaitUntil([&] { return panel->width() >= panel->sizeHint().width(); }))
        << "cut: " << panel->text().toStdString() << " in " << panel->width() << " pixels";
    // Each port behind the controller has its mark and the short form in its
    // tool tip (the slots behind it are the status bar's); the slow disk's
    // port has both.
    ASSERT_TRUE(WaitUntil([&] { return !bar(1)->text().isEmpty(); }));
    EXPECT_TRUE(bar(1)->text().endsWith("  [" + slowMark + ", " + controllerMark + "]"))
        << bar(1)->text().toStdString();
    EXPECT_EQ(bar(1)->toolTip(), slow + "\n" + controllerShort);
    for (int k : {0, 2}) {
      EXPECT_TRUE(bar(k)->text().endsWith("  [" + controllerMark + "]")) << k;
      EXPECT_EQ(bar(k)->toolTip(), controllerShort) << k;
    }
    EXPECT_FALSE(bar(3)->property("linkWarning").toBool());
    EXPECT_FALSE(bar(3)->text().contains('[')) << bar(3)->text().toStdString();
    EXPECT_TRUE(window.overview()->tile(1)->toolTip().contains(slow));
    EXPECT_EQ(window.minimumSizeHint().width(), minimumWidth) << "the warning widened the window";

    // Under the limit again: the controller's warnings go, the slow link stays.
    rt->discovery().setControllerDeviceLimit(PortDiscovery::kDefaultControllerDeviceLimit);
    rt->refreshNow();
    ASSERT_TRUE(WaitUntil([&] { return panel->isHidden(); }));
    EXPECT_EQ(bar(1)->toolTip(), slow);
    EXPECT_TRUE(bar(1)->text().endsWith("  [" + slowMark + "]")) << bar(1)->text().toStdString();
    EXPECT_FALSE(bar(0)->property("linkWarning").toBool());
    EXPECT_TRUE(bar(0)->toolTip().isEmpty());
    built.window.reset();
    rt->shutdown();
  }
}

}  // namespace
}  // namespace kvx::test

/*
 * Tests the debug page by driving a ui::DebugPage over a SimStation: they fill its fields, click
 * its buttons and then check the status label, the hex view and the simulated flash. The flash is
 * read back directly through the simulator, not through the page. Commands run on the page's own
 * thread, so every click that starts one must be followed by CommandEnds, which lets the event
 * loop deliver the outcome. HeldDisk stands in for a disk that stays silent. The simulator's
 * command count proves whether anything was sent, and ScriptedOperator records each question the
 * page asks before a write or an erase.
 */
#include "ui/debug_page.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <thread>

#include "device/commands.h"
#include "e2e/e2e_station.h"
#include "engine/port_records.h"
#include "sim/sim_unit.h"
#include "support/wait_for.h"
#include "ui/window_test_support.h"

namespace kvx::test {
namespace {

using e2e::SimStation;
using sim::Simulator;
using namespace std::chrono_literals;

// Commands run on the page's command thread; their outcome reaches the page
// through the event loop.
bool CommandEnds(const ui::DebugPage& page) {
  // Sleeping between looks would never let the outcome arrive, because it comes through the event
  // loop; each pass therefore runs pending events for up to 5 ms. The result is true at once when
  // no command was started.
  return WaitFor([&] { return !page.commandRunning(); }, 20s,
                 [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

// Holds disk `disk` of the simulator busy until released: a command sent to
// it meanwhile does not come back, as with a disk that does not answer.
class HeldDisk {
 public:
  // The constructor returns only after the holder thread is inside withUnit. Without that wait, a
  // command clicked right after construction could reach the disk before the hold and come back
  // normally.
  HeldDisk(Simulator& sim, int disk)
      : holder_([&sim, disk, this] {
          // The lambda stays inside withUnit for as long as released_ is false, so the disk is
          // held for that whole time.
          sim.disk(disk).withUnit([this](sim::SimUnit&) {
            holding_ = true;
            while (!released_.load()) std::this_thread::yield();
            return 0;
          });
        }) {
    // The wait's result is not checked; with the default limit it gives up after ten seconds.
    WaitFor([this] { return holding_.load(); });
  }
  // Releasing here joins the thread before std::thread is destroyed; a thread still joinable at
  // that point would end the process.
  ~HeldDisk() { release(); }
  // This can be called more than once: after the first join the thread is no longer joinable, so
  // the destructor's call only sets the flag again.
  void release() {
    released_ = true;
    if (holder_.joinable()) holder_.join();
  }

 private:
  // These flags are declared before holder_, so they are built before the thread that reads them
  // starts.
  std::atomic<bool> holding_{false}, released_{false};
  std::thread holder_;
};

// The debug page over a station on one simulated disk, found by a refresh
// and so sitting in port slot 0 with its flash type matched. The operator
// answers OK unless a test says otherwise.
class DebugPageOnSim : public ::testing::Test {
 protected:
  // Members are built in order, so the station and the operator exist before the page that takes
  // them.
  SimStation s{Simulator::FromShortForm(1, 5)};
  ScriptedOperator op;
  ui::DebugPage page{s.station, op};

  void SetUp() override {
    // With no latency the simulated commands finish at once, which keeps the waits short.
    s.sim->setLatency({});
    s.discovery.RefreshPorts();
    ASSERT_EQ(PortRecords::Of(s.station, 0).Present.load(), 1);
    ASSERT_GE(PortRecords::Of(s.station, 0).FlashTypeIndex, 0);
    page.show();
  }

  // This looks at the NAND through the simulator, apart from the page, so a test can tell what
  // really reached the flash. The dynamic_cast to a reference throws if disk 0 is not a
  // ControllerUnit.
  bool erased(std::uint32_t chip, std::uint32_t pageAddress) {
    return s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
      return dynamic_cast<sim::ControllerUnit&>(u).nand().isErased(chip, pageAddress);
    });
  }
  std::vector<std::uint8_t> flashPage(std::uint32_t chip, std::uint32_t pageAddress) {
    return s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
      const sim::SimNand& n = dynamic_cast<sim::ControllerUnit&>(u).nand();
      // rawPageBytes counts the data bytes together with the spare bytes; the tests here expect
      // 2112 of them.
      std::vector<std::uint8_t> raw(n.geometry().rawPageBytes());
      n.readPage(chip, pageAddress, raw);
      return raw;
    });
  }
  sim::Geometry geometry() {
    return s.sim->disk(0).withUnit(
        [](sim::SimUnit& u) { return dynamic_cast<sim::ControllerUnit&>(u).nand().geometry(); });
  }
  // The count grows with each command the disk gets, which lets a test show that a refusal sent
  // nothing.
  std::uint64_t commands() { return s.sim->disk(0).commandCount(); }

  template <class W>
  W* child(const char* name) {
    W* w = page.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void address(const QString& chip, const QString& block) {
    child<QLineEdit>("ChipNo")->setText(chip);
    child<QLineEdit>("BlockNo")->setText(block);
  }
  // Clicks and waits for the outcome of the command it started, if any.
  void click(const char* button) {
    child<QPushButton>(button)->click();
    EXPECT_TRUE(CommandEnds(page)) << button;
  }
  QString status() { return child<QLabel>("DebugStatus")->text(); }
  bool statusOk() { return child<QLabel>("DebugStatus")->property("ok").toBool(); }
  std::string viewText() { return child<QPlainTextEdit>("DataView")->toPlainText().toStdString(); }
  // If the view does not parse, an empty vector comes back, so the comparisons that follow fail
  // instead of reading bad data.
  std::vector<std::uint8_t> viewBytes(std::size_t size) {
    std::string error;
    auto bytes = ParseHexDump(viewText(), size, error);
    EXPECT_TRUE(bytes) << error;
    return bytes ? *bytes : std::vector<std::uint8_t>();
  }
};

TEST_F(DebugPageOnSim, FieldsAndButtonsStartAsTheOperatorKnowsThem) {
  struct Field {
    const char* name;
    const char* text;
  } fields[] = {{"ChipNo", "0"}, {"BlockNo", "0"}, {"PageNo", "0"},
                {"SecNo", "0"},  {"SecNum", "1"},  {"Lba", "0"}};
  for (const Field& f : fields) EXPECT_EQ(child<QLineEdit>(f.name)->text(), f.text) << f.name;
  for (const char* name : {"EccRead", "EccWrite", "GetCfg"})
    EXPECT_FALSE(child<QPushButton>(name)->isEnabled()) << name << " has no action";
  EXPECT_EQ(child<QPushButton>("GetCfg")->text(), "ConfigTable");
  // Before any read, the view shows a page as an erased flash holds it: every byte 0xFF.
  EXPECT_EQ(viewBytes(2112), std::vector<std::uint8_t>(2112, 0xFF));
}

TEST_F(DebugPageOnSim, ReadShowsThePageAndItsSpareBytesAsTheFlashHoldsThem) {
  const sim::Geometry geo = geometry();
  // This is the first page of the block: with 64 pages per block, block 9 would start at page 576.
  const std::uint32_t block = 9, pageAddress = block * geo.pagesPerBlock;
  std::vector<std::uint8_t> written(geo.rawPageBytes());
  // Each byte is its index times 13 plus 1, cut to 8 bits, so neighbouring bytes differ and a
  // shifted offset would show. At index 512 this is 6657, which is 1 as a byte.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = std::uint8_t(i * 13 + 1);
  s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
    dynamic_cast<sim::ControllerUnit&>(u).nand().program(0, pageAddress, 0, written);
    return 0;
  });

  address("0", "9");
  click("PhysicalRead");
  EXPECT_TRUE(statusOk()) << status().toStdString();
  // The status gives the page's address in sectors, which is the page address times
  // sectorsPerPage.
  EXPECT_EQ(status().toStdString(), "Read chip 0 block 9 of Port-1 (sector address " +
                                        std::to_string(pageAddress * geo.sectorsPerPage) +
                                        "): 2112 bytes.");
  const auto shown = viewBytes(geo.rawPageBytes());
  EXPECT_EQ(shown, flashPage(0, pageAddress));
  EXPECT_EQ(shown, written);
  // The spare bytes of the first sector follow its 512 data bytes.
  EXPECT_EQ(shown[512], std::uint8_t(512 * 13 + 1));
}

TEST_F(DebugPageOnSim, AnEditedByteIsWrittenBackAndReadAgain) {
  const sim::Geometry geo = geometry();
  address("0", "20");
  click("PhysicalRead");
  ASSERT_TRUE(statusOk()) << status().toStdString();
  std::string text = viewText();
  // Each dump line starts with a four-digit offset, a colon and a space, then one "XX " per byte.
  // Byte 0 sits at columns 6 and 7, byte 1 at columns 9 and 10.
  ASSERT_EQ(text.substr(0, 12), "0000: FF FF ");
  text.replace(9, 2, "3C");  // byte 1
  child<QPlainTextEdit>("DataView")->setPlainText(QString::fromStdString(text));
  click("PhysicalWrite");
  EXPECT_TRUE(statusOk()) << status().toStdString();

  std::vector<std::uint8_t> expected(geo.rawPageBytes(), 0xFF);
  expected[1] = 0x3C;
  // Only byte 1 of the block's first page may differ from the erased 0xFF.
  EXPECT_EQ(flashPage(0, 20 * geo.pagesPerBlock), expected);
  // What the view shows is what the flash gives back.
  child<QPlainTextEdit>("DataView")->setPlainText(QStringLiteral("stale"));
  click("PhysicalRead");
  EXPECT_EQ(viewBytes(geo.rawPageBytes()), expected);
}

TEST_F(DebugPageOnSim, EraseClearsTheBlock) {
  const sim::Geometry geo = geometry();
  const std::uint32_t block = 33;
  s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
    auto& n = dynamic_cast<sim::ControllerUnit&>(u).nand();
    n.program(0, block * geo.pagesPerBlock + 3, 0,
              std::vector<std::uint8_t>(geo.rawPageBytes(), 0));
    return 0;
  });
  ASSERT_FALSE(erased(0, block * geo.pagesPerBlock + 3));
  const auto erasesBefore = s.sim->eraseCount(0, block);
  address("0", "33");
  click("EraseBlock");
  EXPECT_TRUE(statusOk()) << status().toStdString();
  EXPECT_EQ(status(), "Erased chip 0 block 33 of Port-1.");
  EXPECT_EQ(s.sim->eraseCount(0, block), erasesBefore + 1);
  EXPECT_TRUE(erased(0, block * geo.pagesPerBlock + 3));
  EXPECT_EQ(s.sim->eraseCount(0, block + 1), 0u) << "one block only";
}

// For each case the test notes the command count and the view beforehand. A refusal must change
// neither of them, and it must show a reason.
TEST_F(DebugPageOnSim, BadInputIsRefusedWithoutACommand) {
  const sim::Geometry geo = geometry();
  struct Case {
    const char* button;
    std::string chip;
    std::string block;
    const char* view;  // nullptr: the view as it is
    std::string error;
  } cases[] = {
      {"PhysicalRead", "1", "0", nullptr, "Chip 1 does not exist: the disk has 1 chip(s), 0 to 0."},
      {"EraseBlock", "0", std::to_string(geo.blocksPerChip), nullptr,
       "Block " + std::to_string(geo.blocksPerChip) + " does not exist: a chip has"},
      {"PhysicalWrite", "0", "-1", nullptr, "Block \"-1\" is not a decimal number."},
      {"PhysicalRead", "one", "0", nullptr, "Chip \"one\" is not a decimal number."},
      {"PhysicalWrite", "0", "4", "0000: FF FF XY",
       "Nothing written. Line 1: \"XY\" is not a hexadecimal byte"},
      {"PhysicalWrite", "0", "4", "0000: FF FF",
       "Nothing written. The view holds 2 bytes; a page takes 2112."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The view is set before `before` is taken, so a case's own view text counts as the unchanged
    // state.
    if (c.view) child<QPlainTextEdit>("DataView")->setPlainText(QString::fromLatin1(c.view));
    const std::string before = viewText();
    const auto sent = commands();
    address(QString::fromStdString(c.chip), QString::fromStdString(c.block));
    click(c.button);
    EXPECT_FALSE(statusOk());
    EXPECT_NE(status().toStdString().find(c.error), std::string::npos) << status().toStdString();
    EXPECT_EQ(commands(), sent);
    EXPECT_EQ(viewText(), before) << "a refusal leaves the view";
  }
  // This is checked once, after every case has run.
  EXPECT_TRUE(op.asks.empty()) << "an action that would be refused is not asked about";
}

TEST_F(DebugPageOnSim, NoDiskInSlotZero) {
  // The port records only show the disk as gone after the refresh.
  s.sim->unplug(0);
  s.discovery.RefreshPorts();
  ASSERT_EQ(PortRecords::Of(s.station, 0).Present.load(), 0);
  for (const char* button : {"PhysicalRead", "PhysicalWrite", "EraseBlock"}) {
    click(button);
    EXPECT_FALSE(statusOk()) << button;
    EXPECT_EQ(status(), "No disk in Port-1.") << button;
  }
}

TEST_F(DebugPageOnSim, ABusyPortIsLeftToItsJob) {
  // The demo pace keeps the production job going long enough to look.
  s.sim->setLatency(sim::DemoLatency());
  // The slower demo pace keeps slot 0's job running while the two clicks below are refused.
  s.station.StartAll();
  ASSERT_TRUE(s.station.busy(0));
  click("PhysicalRead");
  EXPECT_FALSE(statusOk());
  EXPECT_EQ(status(), "Port-1 is busy with a job: stop it or wait until it ends.");
  click("EraseBlock");
  EXPECT_EQ(status(), "Port-1 is busy with a job: stop it or wait until it ends.");
  EXPECT_EQ(viewBytes(2112), std::vector<std::uint8_t>(2112, 0xFF)) << "nothing was read";
  // Clearing the port's Running flag and waiting for the station to go idle ends the job, so the
  // last read can go through.
  PortRecords::Of(s.station, 0).Running.store(0);
  s.station.WaitForIdle();
  // Once the job is over the page works again.
  click("PhysicalRead");
  EXPECT_TRUE(statusOk()) << status().toStdString();
}

TEST_F(DebugPageOnSim, WriteAndEraseGoOutOnlyWhenTheOperatorSaysOk) {
  const sim::Geometry geo = geometry();
  const std::uint32_t block = 12, pageAddress = block * geo.pagesPerBlock;
  struct Case {
    const char* button;
    bool answer;
    const char* question;  // empty: nothing is asked
    bool sent;
  } cases[] = {
      {"PhysicalWrite", true, "Write the view to the first page of block 12 of chip 0 on Port-1?",
       true},
      {"PhysicalWrite", false, "Write the view to the first page of block 12 of chip 0 on Port-1?",
       false},
      {"EraseBlock", true, "Erase block 12 of chip 0 on Port-1? Everything in it is lost.", true},
      {"EraseBlock", false, "Erase block 12 of chip 0 on Port-1? Everything in it is lost.", false},
      {"PhysicalRead", false, "", true},
  };
  // The view holds a page of zeros: written, the flash page is no longer erased.
  child<QPlainTextEdit>("DataView")
      ->setPlainText(QString::fromStdString(FormatHexDump(std::vector<std::uint8_t>(2112, 0))));
  // The blank before the chip and the one after the block show that the page trims the fields.
  address(" 0", "12 ");  // the question names the numbers without the blanks
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.answer ? " OK" : " Cancel"));
    // The block holds one programmed page before each case.
    ASSERT_TRUE(s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
      auto& n = dynamic_cast<sim::ControllerUnit&>(u).nand();
      const bool ok = n.erase(0, block);
      n.program(0, pageAddress + 1, 0, std::vector<std::uint8_t>(geo.rawPageBytes(), 0x11));
      return ok;
    }));
    op.answer = c.answer;
    op.asks.clear();
    const auto sent = commands();
    const auto erases = s.sim->eraseCount(0, block);
    click(c.button);
    if (*c.question) {
      EXPECT_EQ(op.asks, std::vector<std::string>{c.question});
    } else {
      EXPECT_TRUE(op.asks.empty());
    }
    // The read in the last case is sent without any question, so it is the only case where OK is
    // never asked.
    EXPECT_EQ(commands() > sent, c.sent) << commands() - sent << " command(s)";
    EXPECT_EQ(statusOk(), c.sent) << status().toStdString();
    if (!c.sent) {
      EXPECT_EQ(status(), "Cancelled: nothing was sent to Port-1.");
      EXPECT_EQ(s.sim->eraseCount(0, block), erases);
      // Cancelled, the first page is still erased and page 1 still programmed, so neither the
      // write nor the erase reached the flash.
      EXPECT_TRUE(erased(0, pageAddress));
      EXPECT_FALSE(erased(0, pageAddress + 1));
    } else {
      EXPECT_NE(status().toStdString().find("Port-1"), std::string::npos) << status().toStdString();
    }
  }
}

TEST_F(DebugPageOnSim, ACommandOnASilentDiskLeavesTheWindowFreeAndShowsItRuns) {
  const auto before = viewText();
  // The disk is held before the click, so the command blocks inside the simulator.
  HeldDisk held(*s.sim, 0);
  child<QPushButton>("PhysicalRead")->click();
  ASSERT_TRUE(page.commandRunning());
  EXPECT_EQ(status(), "Reading Port-1 ...");
  for (const char* name : {"PhysicalRead", "PhysicalWrite", "EraseBlock"})
    EXPECT_FALSE(child<QPushButton>(name)->isEnabled()) << name;
  EXPECT_FALSE(child<QComboBox>("DebugPort")->isEnabled());
  EXPECT_TRUE(child<QPushButton>("DebugStop")->isEnabled());
  // The window's timers still run while the disk keeps the command.
  bool fired = false;
  // The timer is bound to the page; its firing shows that the event loop still runs while the
  // command waits.
  QTimer::singleShot(0, &page, [&] { fired = true; });
  EXPECT_TRUE(WaitFor([&] { return fired; }, 10s, [] { QCoreApplication::processEvents(); }));
  EXPECT_TRUE(page.commandRunning());
  EXPECT_EQ(viewText(), before);

  held.release();
  ASSERT_TRUE(CommandEnds(page));
  EXPECT_TRUE(statusOk()) << status().toStdString();
  EXPECT_NE(status().toStdString().find("Read chip 0 block 0 of Port-1"), std::string::npos);
  EXPECT_TRUE(child<QPushButton>("PhysicalRead")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("DebugStop")->isEnabled());
}

TEST_F(DebugPageOnSim, StopEndsACommandAndARunningReadShowsNoPage) {
  const sim::Geometry geo = geometry();
  // Chip 0's page 0 is filled with 0x42, so a read that went through would replace "as it was".
  s.sim->disk(0).withUnit([&](sim::SimUnit& u) {
    dynamic_cast<sim::ControllerUnit&>(u).nand().program(
        0, 0, 0, std::vector<std::uint8_t>(geo.rawPageBytes(), 0x42));
    return 0;
  });
  struct Case {
    const char* name;
    // false: the disk is held with its handle closed, so the command thread
    // cannot pass the open before the stop; true: the disk is slow and the
    // stop comes once it has counted the command.
    bool commandOut;
    const char* status;
  } cases[] = {
      {"stopped before the command", false, "Stopped: nothing was sent to Port-1."},
      {"stopped with the command out", true,
       "Stop came after the command had gone to Port-1: Read chip 0 block 0 of Port-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child<QPlainTextEdit>("DataView")->setPlainText(QStringLiteral("as it was"));
    const auto sent = commands();
    if (c.commandOut) {
      sim::Latency slow;
      slow.scale = 1;
      // The long delay per command keeps the read out on the disk long enough for the stop click
      // to land after it was counted.
      slow.commandUs = 2e6;
      s.sim->setLatency(slow);
      child<QPushButton>("PhysicalRead")->click();
      ASSERT_TRUE(page.commandRunning());
      // The stop is clicked only after the simulator has counted the command, so the stop comes
      // after the command went out.
      ASSERT_TRUE(WaitFor([&] { return commands() > sent; }));
      child<QPushButton>("DebugStop")->click();
    } else {
      {
        // The handle is closed and marked invalid while the station's control lock is held. The
        // command thread must then open the port again, and that open waits on the held disk.
        const auto control = s.station.controlLock();
        if (IsOpen(PortRecords::Of(s.station, 0).hDevice)) {
          s.sim->close(PortRecords::Of(s.station, 0).hDevice);
          PortRecords::Of(s.station, 0).hDevice = kInvalidHandle;
        }
      }
      // The disk is held only until the end of this else block. Its release there lets the pending
      // command finish before CommandEnds below.
      HeldDisk held(*s.sim, 0);
      child<QPushButton>("PhysicalRead")->click();
      ASSERT_TRUE(page.commandRunning());
      child<QPushButton>("DebugStop")->click();
    }
    EXPECT_TRUE(page.commandRunning());
    EXPECT_EQ(status(), "Stopping: waiting for Port-1 to answer ...");
    EXPECT_FALSE(child<QPushButton>("DebugStop")->isEnabled());
    ASSERT_TRUE(CommandEnds(page));
    // Latency is reset after each case, so the next case and the clicks that follow run at full
    // speed.
    s.sim->setLatency({});
    EXPECT_FALSE(statusOk());
    // rfind(prefix, 0) == 0 checks that the status starts with the expected text.
    EXPECT_EQ(status().toStdString().rfind(c.status, 0), 0u) << status().toStdString();
    EXPECT_EQ(commands() > sent, c.commandOut);
    EXPECT_EQ(viewText(), "as it was") << "a stopped read shows no page";
    EXPECT_TRUE(child<QPushButton>("PhysicalRead")->isEnabled());
  }
}

TEST_F(DebugPageOnSim, ADiskPulledDuringACommandEndsItWithTheReason) {
  sim::Faults faults;
  // The injected fault unplugs the disk while it is handling an erase-blocks command, so the erase
  // clicked below fails partway.
  faults.unplugOn.push_back({kvx::op::kEraseBlocks, 1});
  s.sim->injectFaults(0, faults);
  address("0", "3");
  click("EraseBlock");
  EXPECT_FALSE(statusOk());
  EXPECT_EQ(status().toStdString().rfind("Erasing chip 0 block 3 of Port-1 failed: result", 0), 0u)
      << status().toStdString();
  EXPECT_NE(status().toStdString().find("the disk went away during command"), std::string::npos)
      << status().toStdString();
  EXPECT_TRUE(child<QPushButton>("EraseBlock")->isEnabled());
}

// other.reset() destroys a page whose command is still held. The releaser thread frees the disk
// meanwhile, so that destructor's wait for the command thread can end.
TEST_F(DebugPageOnSim, ClosingThePageWhileACommandRunsWaitsForItsThread) {
  {
    HeldDisk held(*s.sim, 0);
    auto other = std::make_unique<ui::DebugPage>(s.station, op);
    other->findChild<QPushButton*>(QStringLiteral("PhysicalRead"))->click();
    ASSERT_TRUE(other->commandRunning());
    std::thread releaser([&] {
      // Lets the disk answer once the page is on its way out.
      held.release();
    });
    other.reset();
    releaser.join();
  }
  // The outcome posted to the page that is gone is dropped; the loop runs on.
  QCoreApplication::processEvents();
  click("PhysicalRead");
  EXPECT_TRUE(statusOk()) << status().toStdString();
}

// Three simulated disks, found by a refresh in port slots 0 to 2.
TEST(DebugPagePorts, ThePortChosenIsTheOneActedOnAndNamed) {
  // The disks are found in slots 0 to 2, so every other slot in the list has no disk.
  SimStation s{Simulator::FromShortForm(3, 5)};
  s.sim->setLatency({});
  s.discovery.RefreshPorts();
  for (int k = 0; k < 3; ++k) ASSERT_EQ(PortRecords::Of(s.station, k).Present.load(), 1) << k;
  ScriptedOperator op;
  ui::DebugPage page{s.station, op};
  page.show();
  auto* ports = page.findChild<QComboBox*>(QStringLiteral("DebugPort"));
  ASSERT_NE(ports, nullptr);
  // The list has an entry for every port, whether or not a disk sits in it.
  ASSERT_EQ(ports->count(), kPortCount);
  EXPECT_EQ(ports->currentIndex(), 0);
  auto* status = page.findChild<QLabel*>(QStringLiteral("DebugStatus"));
  // Every case erases block 7, so the erase counts of all three disks can be compared for that one
  // block.
  page.findChild<QLineEdit*>(QStringLiteral("BlockNo"))->setText(QStringLiteral("7"));

  struct Case {
    int port;
    const char* item;  // the list's entry of the port
    const char* status;
    int disk;  // the disk erased, -1 for none
  } cases[] = {
      {1, "Port-2 (disk)", "Erased chip 0 block 7 of Port-2.", 1},
      {2, "Port-3 (disk)", "Erased chip 0 block 7 of Port-3.", 2},
      {4, "Port-5", "No disk in Port-5.", -1},
      {63, "Port-64", "No disk in Port-64.", -1},
      {0, "Port-1 (disk)", "Erased chip 0 block 7 of Port-1.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ports->itemText(c.port), c.item);
    ports->setCurrentIndex(c.port);
    std::uint32_t before[3];
    // The counts are taken again before each click, so only the chosen disk's count for block 7
    // may grow, and by exactly one.
    for (int d = 0; d < 3; ++d) before[d] = s.sim->eraseCount(d, 7);
    op.asks.clear();
    page.findChild<QPushButton*>(QStringLiteral("EraseBlock"))->click();
    ASSERT_TRUE(CommandEnds(page));
    EXPECT_EQ(status->text(), c.status);
    for (int d = 0; d < 3; ++d)
      EXPECT_EQ(s.sim->eraseCount(d, 7), before[d] + (d == c.disk ? 1u : 0u)) << "disk " << d;
    EXPECT_EQ(op.asks.size(), c.disk >= 0 ? 1u : 0u);
    if (c.disk >= 0) {
      // The question names the port by its index plus one: index 1 gives " on Port-2?".
      EXPECT_NE(op.asks[0].find(" on Port-" + std::to_string(c.port + 1) + "?"), std::string::npos)
          << op.asks[0];
    }
  }

  // A disk taken out loses its mark when the list is looked at again.
  s.sim->unplug(1);
  s.discovery.RefreshPorts();
  // The list's marks change only when refreshPortMarks is called; a discovery refresh alone leaves
  // the old labels in place.
  page.refreshPortMarks();
  EXPECT_EQ(ports->itemText(1), "Port-2");
  EXPECT_EQ(ports->itemText(2), "Port-3 (disk)");
}

TEST(DebugPageInWindow, IsAHiddenSettingsPage) {
  WindowFixture f;
  QTabWidget* pages = f.window->settingsPages();
  auto* debug = f.window->findChild<ui::DebugPage*>(QStringLiteral("Debug"));
  ASSERT_NE(debug, nullptr);
  const int index = pages->indexOf(debug);
  ASSERT_GE(index, 0);
  EXPECT_EQ(pages->tabText(index), "数据查看");
  // The debug tab exists but stays hidden, while the BadView tab next to it is visible.
  EXPECT_FALSE(pages->isTabVisible(index));
  EXPECT_TRUE(pages->isTabVisible(pages->indexOf(f.window->findChild<QWidget*>("BadView"))));
}

}  // namespace
}  // namespace kvx::test

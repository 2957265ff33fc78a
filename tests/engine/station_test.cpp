/*
 * Drives a Station through its public calls with a fake transport, a FakeSequence whose behaviour
 * is set per port, and an operator that answers confirm questions from a script. The tests cover
 * what a finished job leaves on its bar and port view, which ports start, the snapshots a start
 * copies, a refused serial, stopping one port or all, the close sequence, and starts queued to the
 * station's starter thread. StarterLatch holds that thread in the beforeQueuedStart hook so a test
 * can look at the station before any worker runs. Jobs in UntilStopped, WithAllPorts or
 * InSlowCommand stay inside RunProduction until stopped or released, which keeps ports busy while
 * a test acts.
 */
#include "engine/station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/result_line.h"
#include "engine/port_records.h"
#include "support/fake_transport.h"
#include "support/serial_fakes.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

// Each value picks what FakeSequence::RunProduction does for a port: return 0, show the erase
// error in red and return it, return the hand-over or soldering-pass code, poll until stopped,
// wait for every port at once, throw, or block in a SlowCommand.
enum class Mode {
  Succeed,
  Fail,
  HandOver,
  SolderingPass,
  UntilStopped,
  WithAllPorts,
  Throw,
  InSlowCommand
};

// A device command that does not come back until the test lets it: the job
// inside it cannot see a stop request, as with a command waiting for its
// timeout.
class SlowCommand {
 public:
  // Counts the waiter before blocking so a test can see a job has reached the command; released_
  // is never reset, so any later wait returns at once.
  void wait() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.wait(l, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard l(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

// A production sequence whose behaviour is chosen per port.
class FakeSequence : public ProductionSequence {
 public:
  // Read by worker threads, so each entry is atomic.
  std::array<std::atomic<Mode>, kPortCount> mode{};
  std::atomic<int> production{0}, highFormat{0};
  // inside counts jobs currently in RunProduction; peakInside keeps the highest value it has
  // reached.
  std::atomic<int> inside{0}, peakInside{0};
  // What the bar showed when a stopped job noticed the stop.
  std::mutex m;
  std::vector<PortView> cancelViews;
  SlowCommand slowCommand;

  std::int32_t RunProduction(PortJob& job) override {
    ++production;
    Enter guard(*this);
    // These counts finish on the bar as "Bad Pages 12  Size: 503 (Fixed: 500)MB".
    job.rec.BadPages = 12;
    job.rec.DiskSectors = 1031680;
    job.rec.FixedSectors = 1024000;
    const Mode how = mode[job.port].load();
    // Fail and Throw leave BinNo alone, so the BIN-0 on a failed bar is what the station set at
    // the start.
    if (how != Mode::Fail && how != Mode::Throw) job.rec.BinNo = 2;  // failing jobs reach no class
    switch (how) {
      case Mode::Succeed:
        return 0;
      case Mode::Fail:
        job.show(msg::kEraseError, BarColour::Red);
        return msg::kEraseError;
      case Mode::HandOver:
        return kHandOverToHighFormat;
      case Mode::SolderingPass:
        return kSolderingCheckPassed;
      // Polls every 2 ms; once the stop is seen, it records what the bar shows after
      // showCancelled.
      case Mode::UntilStopped:
        while (!job.stopRequested()) std::this_thread::sleep_for(2ms);
        job.showCancelled();
        {
          std::lock_guard l(m);
          cancelViews.push_back(job.display.snapshot());
        }
        return msg::kCancel;
      case Mode::WithAllPorts:
        // Ends only once every port's job is inside at the same time.
        return test::WaitFor([&] { return peakInside.load() == kPortCount || job.stopRequested(); },
                             60s)
                   ? 0
                   : msg::kCancel;
      case Mode::Throw:
        throw std::out_of_range("index 9 of 4");
      case Mode::InSlowCommand:
        slowCommand.wait();
        return job.stopRequested() ? msg::kCancel : 0;
    }
    // Reached only by a mode the switch does not handle.
    return -1;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override {
    ++highFormat;
    // 2048 * 100 sectors show as Size 100 MB, with fixed equal to the disk size.
    job.rec.DiskSectors = 2048 * 100;
    return mode[job.port].load() == Mode::Fail ? -1 : 0;
  }

 private:
  // Counts the job in for its whole run, also when RunProduction throws, since the destructor
  // decrements. The compare_exchange_weak loop raises peakInside to now only when now is higher; a
  // failed exchange reloads peak, so the loop ends once peak is at least now.
  struct Enter {
    FakeSequence& s;
    explicit Enter(FakeSequence& seq) : s(seq) {
      const int now = ++s.inside;
      int peak = s.peakInside.load();
      while (now > peak && !s.peakInside.compare_exchange_weak(peak, now)) {
      }
    }
    ~Enter() { --s.inside; }
  };
};

// Answers questions from a script (default OK) and remembers them.
class ScriptedOperator : public Operator {
 public:
  // Message ids in the order asked; tests compare them to see which confirmations were shown.
  std::vector<MessageId> asked;
  bool answer = true;
  bool confirm(const OperatorMessage& q) override {
    asked.push_back(q.textId);
    return answer;
  }
  void inform(const OperatorMessage&) override {}
};

class StationTest : public ::testing::Test {
 protected:
  test::FakeTransport devices;
  FakeSequence sequence;
  ScriptedOperator op;
  std::unique_ptr<Station> station =
      std::make_unique<Station>(devices, sequence, op, Language::English);

  // Makes a port look attached without an open handle: path fake:N, flash type 0, present, button
  // enabled; the drive letter becomes the bad-page node's text.
  void attach(int port) {
    auto& rec = PortRecords::Of(*station, port);
    rec.DevicePath = "fake:" + std::to_string(port);
    rec.hDevice = kInvalidHandle;
    rec.FlashTypeIndex = 0;
    rec.Present = 1;
    rec.DriveLetter = "/media/disk" + std::to_string(port);
    PortRecords::DisplayOf(*station, port).setButtonEnabled(true);
  }
  PortView view(int port) { return station->display(port).snapshot(); }
};

TEST_F(StationTest, PortCaptionsArePaddedToSevenCharacters) {
  EXPECT_EQ(PortButtonCaption(0), "Port-1 ");
  EXPECT_EQ(PortButtonCaption(8), "Port-9 ");
  EXPECT_EQ(PortButtonCaption(9), "Port-10");
  EXPECT_EQ(PortButtonCaption(63), "Port-64");
  // An idle bar shows "$p%" in blue.
  EXPECT_EQ(view(0).text, "$p%");
  EXPECT_EQ(view(0).colour, BarColour::Blue);
}

TEST_F(StationTest, StartAllWithoutDevicesStartsNothingButEnablesStopAll) {
  // No port is attached, so nothing runs, yet Stop All is enabled.
  station->StartAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 0);
  EXPECT_TRUE(station->stopAllEnabled());
}

struct OutcomeCase {
  const char* name;
  Mode mode;
  bool highFormatSelected;
  bool logicScan;
  BarColour colour;
  const char* text;
  int production, highFormat;
};

TEST_F(StationTest, JobOutcomes) {
  const OutcomeCase cases[] = {
      {"success", Mode::Succeed, false, false, BarColour::Blue,
       "Finished. Bad Pages 12  Size: 503 (Fixed: 500)MB    0:0:0       BIN-2", 1, 0},
      {"failure keeps the message 32790 form, in red", Mode::Fail, false, false, BarColour::Red,
       "Finished. Bad Pages 12  Size: 503 (Fixed: 500)MB    0:0:0       BIN-0", 1, 0},
      {"1688 hands over to the re-format; fixed = disk size", Mode::HandOver, false, false,
       BarColour::Blue, "Finished. Bad Pages 12  Size: 100 (Fixed: 100)MB    0:0:0       BIN-2", 1,
       1},
      {"High Format selected", Mode::Succeed, true, false, BarColour::Blue,
       "Finished. Bad Pages 0  Size: 100 (Fixed: 100)MB    0:0:0       BIN-0", 0, 1},
      {"High Format that fails", Mode::Fail, true, false, BarColour::Red,
       "Finished. Bad Pages 0  Size: 100 (Fixed: 100)MB    0:0:0       BIN-0", 0, 1},
      {"logical scan without a clean pass", Mode::Succeed, false, true, BarColour::Magenta,
       "Finished. Bad Pages 12  Size: 503 (Fixed: 500)MB    0:0:0       BIN-2", 1, 0},
      {"an exception inside a stage is a failure", Mode::Throw, false, false, BarColour::Red,
       "Finished. Bad Pages 12  Size: 503 (Fixed: 500)MB    0:0:0       BIN-0", 1, 0},
  };
  // Each case builds its own station, so counters and the bar start fresh; no Tick runs, so every
  // line shows 0:0:0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeTransport dev;
    FakeSequence seq;
    ScriptedOperator o;
    Station s(dev, seq, o, Language::English);
    // HandOver's return makes the station run the high format after production, so the size reads
    // 100 (Fixed: 100).
    seq.mode[3] = c.mode;
    s.options().levelCount = 6;
    // With six levels, index 4 runs only RunHighFormatOnly (production 0, highFormat 1), leaving
    // bad pages at 0 and the bin at 0.
    s.options().scanLevelIndex = c.highFormatSelected ? 4 : 0;
    s.options().logicScan = c.logicScan;
    auto& rec = PortRecords::Of(s, 3);
    rec.DevicePath = "fake:3";
    rec.hDevice = kInvalidHandle;
    rec.FlashTypeIndex = 0;
    rec.Present = 1;
    PortRecords::DisplayOf(s, 3).setButtonEnabled(true);
    s.PortButtonClick(3);
    s.WaitForIdle();
    const PortView v = s.display(3).snapshot();
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.colour, c.colour);
    EXPECT_EQ(v.percent, 0);
    // The port's view keeps the outcome for the front ends: state, the
    // reason of a failure (the step's own message, which the line replaced)
    // and the bin the line names.
    const bool failed = c.colour == BarColour::Red;
    EXPECT_EQ(v.state, failed ? PortState::Failed : PortState::Passed);
    EXPECT_EQ(v.reason.empty(), !failed) << v.reason;
    if (c.mode == Mode::Fail && !c.highFormatSelected) {
      const std::string step = s.messages().str(msg::kEraseError);
      // The reason is the erase error's own message without its leading spaces, though the bar
      // shows the finished line.
      EXPECT_EQ(v.reason, step.substr(step.find_first_not_of(' ')));
    }
    if (c.mode == Mode::Throw) {
      EXPECT_EQ(v.reason, "internal error: index 9 of 4");
    }
    const std::string line = c.text;
    // The view's bin matches the BIN-N that ends the line.
    EXPECT_EQ("BIN-" + std::to_string(v.bin), line.substr(line.rfind("BIN-")));
    EXPECT_FALSE(v.removed);
    EXPECT_EQ(seq.production.load(), c.production);
    EXPECT_EQ(seq.highFormat.load(), c.highFormat);
    EXPECT_EQ(rec.Running.load(), 0);
    EXPECT_FALSE(s.busy(3));
    // attach left no handle; the worker opened fake:3 itself, once.
    EXPECT_TRUE(IsOpen(rec.hDevice)) << "the worker opened the port's device";
    EXPECT_EQ(dev.opened, std::vector<std::string>{"fake:3"});
  }
}

TEST_F(StationTest, SolderingCheckShowsOnlyTheVerdict) {
  struct {
    Mode mode;
    bool highFormat;
    const char* text;
    BarColour colour;
  } cases[] = {
      {Mode::SolderingPass, false, kSolderingOkText, BarColour::Blue},
      {Mode::Succeed, false, kSolderingSuspectText, BarColour::Red},
      {Mode::HandOver, false, kSolderingSuspectText, BarColour::Red},
      // The High Format path ends without any line: the bar keeps what it had.
      {Mode::Succeed, true, "$p%", BarColour::Blue},
  };
  for (const auto& c : cases) {
    test::FakeTransport dev;
    FakeSequence seq;
    ScriptedOperator o;
    Station s(dev, seq, o, Language::English);
    seq.mode[0] = c.mode;
    s.options().highChipCheck = true;
    s.options().scanLevelIndex = c.highFormat ? 2 : 3;  // 4 levels: 2 = High Format, 3 = Mpcs
    PortRecords::Of(s, 0).FlashTypeIndex = 0;
    PortRecords::Of(s, 0).DevicePath = "fake:0";
    PortRecords::DisplayOf(s, 0).setButtonEnabled(true);
    s.StartAll();
    s.WaitForIdle();
    // With the chip check on, the bar shows only the verdict: the pass code is OK in blue, any
    // other production result suspect in red, and HandOver does not lead to the high format.
    EXPECT_EQ(s.display(0).snapshot().text, c.text);
    EXPECT_EQ(s.display(0).snapshot().colour, c.colour);
    EXPECT_EQ(seq.highFormat.load(), c.highFormat ? 1 : 0) << "no hand-over under the check";
    EXPECT_EQ(PortRecords::Of(s, 0).Running.load(), 0);
  }
}

TEST_F(StationTest, DeviceThatCannotBeOpenedLeavesThePortEmpty) {
  attach(4);
  // The fake refuses to open this path; the station then clears the port: button off, empty text,
  // no drive letter.
  devices.openable["fake:4"] = false;
  station->StartAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 0);
  EXPECT_FALSE(view(4).buttonEnabled);
  EXPECT_EQ(view(4).text, "");
  EXPECT_EQ(PortRecords::Of(*station, 4).DriveLetter, "");
  EXPECT_EQ(PortRecords::Of(*station, 4).Running.load(), 0);
  EXPECT_FALSE(station->busy(4));
}

TEST_F(StationTest, PortsWithoutAFlashTypeAreNotStarted) {
  attach(1);
  // -1 names no flash type, so the port is skipped.
  PortRecords::Of(*station, 1).FlashTypeIndex = -1;
  station->StartAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 0);
}

TEST_F(StationTest, JobStartCopiesTheSnapshots) {
  auto& cfg = station->config();
  // Marks byte 23 of the header, flash type 5's first byte, its code-type byte 38 (set to 2) and
  // code type 2's first byte, so each copy can be found in the port record after the start.
  cfg.header()[23] = 'K';
  cfg.flashType(5)[0] = 'F';
  cfg.flashType(5)[38] = 2;  // scan code type
  cfg.codeType(2)[0] = 'C';
  attach(7);
  PortRecords::Of(*station, 7).FlashTypeIndex = 5;
  cfg.setU8(ConfigImage::kSerialMode, std::uint8_t(SerialMode::Fix));
  cfg.setText(ConfigImage::kSerialNumber, ConfigImage::kSerialNumberWidth, "SN7");
  test::ScriptedSerialBackend backend;
  SerialService serials(cfg, backend, {});
  station->useSerials(&serials);
  station->StartAll();
  station->WaitForIdle();
  const auto& rec = PortRecords::Of(*station, 7);
  EXPECT_EQ(rec.Settings[23], 'K');
  EXPECT_EQ(rec.FlashType[0], 'F');
  EXPECT_EQ(rec.Code[0], 'C');
  EXPECT_EQ(rec.SerialText, "SN7");
  const auto nodes = station->badPageTree().snapshot();
  ASSERT_EQ(nodes.size(), 1u);
  // Port index 7 is shown as Port-8, followed by the drive letter attach gave it.
  EXPECT_EQ(nodes[0].text, "Port-8 /media/disk7") << "the port, then the disk's volume";
  EXPECT_EQ(nodes[0].id, rec.BadBlkNode);

  // A flash type naming a code type that does not exist: the job's code is empty.
  cfg.flashType(5)[38] = 9;
  station->PortButtonClick(7);
  station->WaitForIdle();
  EXPECT_EQ(rec.Code[0], 0);
}

TEST_F(StationTest, ASerialThatCannotBeGivenKeepsTheJobFromStarting) {
  attach(2);
  attach(3);
  sequence.mode[2] = Mode::Fail;
  PortRecords::Of(*station, 2).BinNo = 7;
  // Ports start in order: port 2 is given a number, port 3 is not.
  station->config().setU8(ConfigImage::kSerialMode, std::uint8_t(SerialMode::Inc));
  // The backend gives 1 for the first request, then refuses with a reason; ports start in order,
  // so port 3 gets the refusal as its red text and never runs.
  test::ScriptedSerialBackend backend({{1, {}}, {std::nullopt, "Serial numbers are used up"}});
  SerialService serials(station->config(), backend, {});
  station->useSerials(&serials);
  station->StartAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 1);
  EXPECT_EQ(view(3).text, "Serial numbers are used up");
  EXPECT_EQ(view(3).colour, BarColour::Red);
  // The BinNo of 7 set beforehand is cleared when the job starts, and the failing fake sets none,
  // so the line ends BIN-0.
  EXPECT_EQ(PortRecords::Of(*station, 2).BinNo, 0) << "the previous job's class is gone";
  EXPECT_NE(view(2).text.find("BIN-0"), std::string::npos);
}

TEST_F(StationTest, SixtyFourPortsRunTogether) {
  for (int k = 0; k < kPortCount; ++k) {
    attach(k);
    sequence.mode[k] = Mode::WithAllPorts;
  }
  station->StartAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), kPortCount);
  // peakInside can reach kPortCount only if every worker was inside RunProduction at the same
  // time.
  EXPECT_EQ(sequence.peakInside.load(), kPortCount) << "every job ran at the same time";
  for (int k = 0; k < kPortCount; ++k) {
    EXPECT_EQ(view(k).colour, BarColour::Blue) << k;
    EXPECT_FALSE(station->busy(k));
  }
}

TEST_F(StationTest, StoppingOnePortEndsOnlyThatOne) {
  for (int k = 0; k < kPortCount; ++k) {
    attach(k);
    sequence.mode[k] = Mode::UntilStopped;
  }
  station->StartAll();
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == kPortCount; }));

  op.answer = false;  // "Stop it?" cancelled: nothing changes
  station->PortButtonClick(5);
  EXPECT_EQ(PortRecords::Of(*station, 5).Running.load(), 1);

  op.answer = true;
  station->PortButtonClick(5);
  ASSERT_TRUE(test::WaitFor([&] { return !station->busy(5); }));
  {
    std::lock_guard l(sequence.m);
    ASSERT_EQ(sequence.cancelViews.size(), 1u);
    EXPECT_EQ(sequence.cancelViews[0].text, "Cancel");
    EXPECT_EQ(sequence.cancelViews[0].colour, BarColour::Purple);
  }
  EXPECT_EQ(view(5).colour, BarColour::Red);
  // Once stopped, the bar turns red with the usual finished line.
  EXPECT_EQ(view(5).text.rfind("Finished. Bad Pages 12", 0), 0u);
  for (int k = 0; k < kPortCount; ++k) {
    if (k == 5) continue;
    EXPECT_TRUE(station->busy(k)) << k;
  }

  op.answer = false;
  station->StopAll();
  EXPECT_EQ(PortRecords::Of(*station, 6).Running.load(), 1) << "cancelled Stop all changes nothing";
  op.answer = true;
  station->StopAll();
  station->WaitForIdle();
  EXPECT_EQ(sequence.cancelViews.size(), std::size_t(kPortCount));
  for (int k = 0; k < kPortCount; ++k) EXPECT_EQ(view(k).colour, BarColour::Red) << k;
  // 33022 is asked for each click on port 5 and 33023 for each Stop All, the cancelled ones
  // included.
  EXPECT_EQ(op.asked, (std::vector<MessageId>{33022, 33022, 33023, 33023}));
}

TEST_F(StationTest, AStoppingPortIsNotStartedAgainAndKeepsItsSnapshots) {
  attach(2);
  attach(3);
  sequence.mode[2] = Mode::UntilStopped;
  sequence.mode[3] = Mode::UntilStopped;
  station->StartAll();
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == 2; }));
  // Port 2 is told to stop but its worker is still inside the job (the fake
  // notices the stop only on its next poll); Start All must skip it.
  station->config().header()[23] = 'Z';
  // Clearing Running asks port 2 to stop while its worker is still inside the job.
  PortRecords::Of(*station, 2).Running.store(0);
  station->StartAll();
  EXPECT_NE(PortRecords::Of(*station, 3).Settings[23], 'Z') << "a running port keeps its snapshot";
  station->PortButtonClick(3);  // asks "Stop it?", does not refresh
  EXPECT_NE(PortRecords::Of(*station, 3).Settings[23], 'Z');
  station->WaitForIdle();
  // Two jobs in all: neither Start All nor the click put a second worker on a busy port.
  EXPECT_EQ(sequence.production.load(), 2) << "no second worker on a busy port";
  EXPECT_TRUE(station->badPageTree().snapshot().empty()) << "Start All emptied the tree";
}

TEST_F(StationTest, TimerAdvancesOnlyRunningPorts) {
  attach(0);
  attach(1);
  sequence.mode[0] = Mode::UntilStopped;
  station->PortButtonClick(0);
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == 1; }));
  // Each Tick adds a second to running ports only; port 1 is attached but idle.
  station->Tick();
  station->Tick();
  EXPECT_EQ(PortRecords::Of(*station, 0).ElapsedSeconds.load(), 2u);
  EXPECT_EQ(PortRecords::Of(*station, 1).ElapsedSeconds.load(), 0u);
  // Clearing Running stops port 0, and its finished line shows the two ticks as 0:0:2.
  PortRecords::Of(*station, 0).Running.store(0);
  station->WaitForIdle();
  EXPECT_NE(view(0).text.find(" 0:0:2       BIN-2"), std::string::npos) << view(0).text;
}

TEST_F(StationTest, KeysInBothPanels) {
  int saved = 0;
  // Called when Escape leaves the settings panel; saved counts those calls.
  station->hooks().saveSettings = [&] { ++saved; };
  attach(0);
  EXPECT_EQ(station->KeyPress(StationKey::CtrlC), KeyAction::StopAll);
  EXPECT_EQ(op.asked, std::vector<MessageId>{33023}) << "asked even with no port running";
  EXPECT_EQ(station->KeyPress(StationKey::Space), KeyAction::StartAll);
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 1);
  EXPECT_EQ(station->KeyPress(StationKey::CtrlS), KeyAction::ShowSettings);
  EXPECT_EQ(station->panel(), Panel::Settings);
  // In the settings panel Space and Ctrl+C do nothing.
  EXPECT_EQ(station->KeyPress(StationKey::Space), KeyAction::None);
  EXPECT_EQ(station->KeyPress(StationKey::CtrlC), KeyAction::None);
  station->WaitForIdle();
  EXPECT_EQ(sequence.production.load(), 1) << "Space in the settings view does nothing";
  EXPECT_EQ(station->KeyPress(StationKey::Escape), KeyAction::ReturnFromSettings);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(station->panel(), Panel::Production);
  // Escape in the production panel closes.
  EXPECT_EQ(station->KeyPress(StationKey::Escape), KeyAction::Close);
}

TEST_F(StationTest, CloseAsksThenStopsEverythingAndClosesHandles) {
  std::vector<std::string> order;
  station->hooks().stopAuxiliaryThreads = [&] { order.push_back("aux"); };
  station->hooks().saveSettings = [&] { order.push_back("save"); };
  for (int k : {0, 9}) {
    attach(k);
    sequence.mode[k] = Mode::UntilStopped;
  }
  station->StartAll();
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == 2; }));

  op.answer = false;
  // Refused at the exit question: nothing is stopped or saved, and the jobs keep running.
  EXPECT_FALSE(station->Close());
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(station->busy(0));

  op.answer = true;
  EXPECT_TRUE(station->Close());
  // Confirmed: auxiliary threads stop before the settings save, both jobs end and both handles
  // close.
  EXPECT_EQ(order, (std::vector<std::string>{"aux", "save"}));
  EXPECT_FALSE(station->anyBusy());
  EXPECT_EQ(devices.closed.size(), 2u);
  EXPECT_EQ(PortRecords::Of(*station, 0).hDevice, kInvalidHandle);
  EXPECT_EQ(op.asked.back(), msg::kExitQuestion);
}

TEST_F(StationTest, CloseRequestReturnsAtOnceWhileAJobIsInsideASlowCommand) {
  int saves = 0, auxiliaryStops = 0;
  station->hooks().stopAuxiliaryThreads = [&] { ++auxiliaryStops; };
  station->hooks().saveSettings = [&] { ++saves; };
  attach(0);
  attach(3);
  sequence.mode[0] = Mode::InSlowCommand;
  sequence.mode[3] = Mode::UntilStopped;
  station->StartAll();
  // Port 0 sits inside the slow command, port 3 polls its stop flag.
  ASSERT_TRUE(test::WaitFor([&] { return sequence.slowCommand.waiting() == 1 && sequence.inside.load() == 2; }));

  // A request that waited for the job would wait forever: after 30 s the
  // command comes back by itself and the test fails instead of hanging.
  std::atomic<bool> returned{false}, rescued{false};
  std::jthread safety([&] {
    if (test::WaitFor([&] { return returned.load(); }, 30s)) return;
    rescued = true;
    sequence.slowCommand.release();
  });
  // RequestClose asks once, stops the auxiliary threads and clears every Running flag, then
  // returns without waiting for the jobs.
  EXPECT_TRUE(station->RequestClose());
  returned = true;
  safety.join();
  EXPECT_FALSE(rescued.load()) << "the request waited for the job in its command";
  EXPECT_EQ(op.asked, std::vector<MessageId>{msg::kExitQuestion});
  EXPECT_EQ(auxiliaryStops, 1);
  EXPECT_TRUE(station->closing());
  EXPECT_EQ(PortRecords::Of(*station, 0).Running.load(), 0);
  EXPECT_EQ(PortRecords::Of(*station, 3).Running.load(), 0);

  // Port 3 polls its flag and ends; port 0 is still inside its command.
  ASSERT_TRUE(test::WaitFor([&] { return !station->busy(3); }));
  EXPECT_TRUE(station->busy(0));
  // FinishClose refuses while any port is busy, and then saves and closes nothing.
  EXPECT_FALSE(station->FinishClose());
  EXPECT_EQ(saves, 0) << "nothing is saved while a job runs";
  EXPECT_TRUE(devices.closed.empty()) << "no handle is closed under a running job";

  // Meanwhile nothing starts and nothing more is asked.
  attach(5);
  station->StartAll();
  station->PortButtonClick(5);
  station->PortButtonClick(0);
  station->StopAll();
  EXPECT_FALSE(station->busy(5));
  EXPECT_EQ(sequence.production.load(), 2);
  EXPECT_TRUE(station->RequestClose()) << "a second request does not ask again";
  EXPECT_EQ(op.asked.size(), 1u);

  // Releasing the command lets port 0 see its cleared flag and end; FinishClose then saves once
  // and closes both handles.
  sequence.slowCommand.release();
  ASSERT_TRUE(test::WaitFor([&] { return !station->anyBusy(); }));
  EXPECT_TRUE(station->FinishClose());
  EXPECT_TRUE(station->closed());
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(devices.opened.size(), 2u);
  EXPECT_EQ(devices.closed.size(), 2u);
  for (int k : {0, 3}) EXPECT_EQ(PortRecords::Of(*station, k).hDevice, kInvalidHandle) << k;

  // Finishing again changes nothing.
  EXPECT_TRUE(station->FinishClose());
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(devices.closed.size(), 2u);
  EXPECT_EQ(auxiliaryStops, 1);
}

TEST_F(StationTest, CloseWithoutJobsStillAsksFirst) {
  int saves = 0;
  station->hooks().saveSettings = [&] { ++saves; };
  // A handle left open by discovery is closed too.
  attach(2);
  // The handle is opened outside any job, and the close still closes it.
  PortRecords::Of(*station, 2).hDevice = devices.open("fake:2");

  op.answer = false;
  EXPECT_FALSE(station->RequestClose());
  EXPECT_FALSE(station->closing());
  // Without a confirmed request FinishClose does nothing.
  EXPECT_FALSE(station->FinishClose()) << "no close was requested";
  EXPECT_EQ(saves, 0);

  op.answer = true;
  EXPECT_TRUE(station->RequestClose());
  EXPECT_TRUE(station->FinishClose()) << "nothing to wait for";
  EXPECT_EQ(op.asked, (std::vector<MessageId>{msg::kExitQuestion, msg::kExitQuestion}));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(devices.closed.size(), 1u);
  EXPECT_EQ(PortRecords::Of(*station, 2).hDevice, kInvalidHandle);
}

// Holds the station's starter thread at its next queued request until released.
class StarterLatch {
 public:
  // Increments held_ before blocking, so holding() turns true as soon as the starter arrives;
  // released_ stays true, so every later hold passes straight through.
  void hold() {
    std::unique_lock l(m_);
    ++held_;
    cv_.notify_all();
    cv_.wait(l, [this] { return released_; });
  }
  bool holding() {
    std::lock_guard l(m_);
    return held_ > 0;
  }
  void release() {
    {
      std::lock_guard l(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class QueuedStartTest : public StationTest {
 protected:
  StarterLatch latch;
  void SetUp() override {
    // Each queued request waits in the hook until the latch is released; TearDown releases it so
    // the station's destructor can join its starter thread.
    station->hooks().beforeQueuedStart = [this] { latch.hold(); };
    for (int k = 0; k < 8; ++k) {
      attach(k);
      sequence.mode[k] = Mode::UntilStopped;
    }
  }
  void TearDown() override { latch.release(); }
};

TEST_F(QueuedStartTest, RequestsReturnBeforeAnyWorkerStartsThenEveryPortRuns) {
  struct Case {
    const char* name;
    std::function<void(Station&, Station::StartDone)> request;
    std::vector<int> ports;
  } cases[] = {
      {"all", [](Station& s, Station::StartDone d) { s.RequestStartAll(std::move(d)); },
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"chosen", [](Station& s, Station::StartDone d) { s.RequestStartPorts({2, 5, 40}, std::move(d)); },
       {2, 5}},
      {"chosen there",
       [](Station& s, Station::StartDone d) {
         s.RequestStartChosen([] { return std::vector<int>{1, 6}; }, std::move(d));
       },
       {1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new station whose hook holds on a latch of its own.
    station = std::make_unique<Station>(devices, sequence, op, Language::English);
    latch.release();
    StarterLatch fresh;
    station->hooks().beforeQueuedStart = [&fresh] { fresh.hold(); };
    for (int k = 0; k < 8; ++k) attach(k);
    std::mutex m;
    std::vector<int> started;
    bool done = false;
    // done receives the ports that actually started.
    c.request(*station, [&](const std::vector<int>& ports) {
      std::lock_guard l(m);
      started = ports;
      done = true;
    });
    ASSERT_TRUE(test::WaitFor([&] { return fresh.holding(); }));
    EXPECT_TRUE(station->startPending());
    // The request has returned, yet the starter is held before its first port, so nothing runs.
    EXPECT_FALSE(station->anyBusy()) << "the request returned before any worker started";
    EXPECT_EQ(sequence.inside.load(), 0);
    fresh.release();
    ASSERT_TRUE(test::WaitFor([&] {
      std::lock_guard l(m);
      return done;
    }));
    {
      std::lock_guard l(m);
      // Port 40 is not attached, so choosing 2, 5 and 40 starts 2 and 5 only.
      EXPECT_EQ(started, c.ports);
    }
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(station->busy(k), std::find(c.ports.begin(), c.ports.end(), k) != c.ports.end())
          << k;
    EXPECT_TRUE(station->stopAllEnabled());
    // Close stops the UntilStopped jobs; the station is reset before fresh goes out of scope,
    // since its hook refers to fresh.
    EXPECT_TRUE(station->Close());
    station.reset();
  }
}

TEST_F(QueuedStartTest, TheButtonOfAnIdlePortQueuesItsStart) {
  station->RequestPortButtonClick(3);
  ASSERT_TRUE(test::WaitFor([&] { return latch.holding(); }));
  EXPECT_FALSE(station->busy(3));
  latch.release();
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == 1; }));
  EXPECT_TRUE(station->busy(3));
  // A running port's button asks "Stop it?" at once.
  station->RequestPortButtonClick(3);
  // The stop is synchronous: Running is already 0 when the call returns.
  EXPECT_EQ(PortRecords::Of(*station, 3).Running.load(), 0);
  station->WaitForIdle();
  EXPECT_EQ(op.asked, (std::vector<MessageId>{msg::kStopIt}));
}

TEST_F(QueuedStartTest, StopAllDropsTheStartsQueuedBeforeIt) {
  // A dropped request's `done` is not told "no port started" (the window's
  // Re-run failed would then say that no failed port was there).
  std::atomic<int> doneCalls{0};
  station->RequestStartAll([&](const std::vector<int>&) { ++doneCalls; });
  station->RequestStartPorts({0, 1}, [&](const std::vector<int>&) { ++doneCalls; });
  ASSERT_TRUE(test::WaitFor([&] { return latch.holding(); }));
  // StopAll while the starter is held drops both queued requests, and neither done is called.
  station->StopAll();
  latch.release();
  station->WaitForIdle();
  EXPECT_FALSE(station->startPending());
  EXPECT_EQ(sequence.production.load(), 0) << "no job of a dropped request ran";
  EXPECT_EQ(doneCalls.load(), 0);
  EXPECT_FALSE(station->anyBusy());
  // A start asked after the stop runs.
  station->RequestStartPorts({4});
  ASSERT_TRUE(test::WaitFor([&] { return sequence.inside.load() == 1; }));
  EXPECT_TRUE(station->busy(4));
}

TEST_F(QueuedStartTest, CloseWithAStartQueuedJoinsAndStartsNothing) {
  station->RequestStartAll();
  station->RequestStartAll();
  ASSERT_TRUE(test::WaitFor([&] { return latch.holding(); }));
  EXPECT_TRUE(station->RequestClose());
  // FinishClose waits for the starter, held with starts still queued; once released, it drops them
  // and the close completes with no job run.
  EXPECT_FALSE(station->FinishClose()) << "a start is still on its way";
  latch.release();
  ASSERT_TRUE(test::WaitFor([&] { return station->FinishClose(); }));
  EXPECT_EQ(sequence.production.load(), 0);
  EXPECT_TRUE(station->closed());
}

TEST_F(QueuedStartTest, DestroyingTheStationWithStartsQueuedJoinsItsThreads) {
  station->RequestStartAll();
  station->RequestStartPorts({1});
  ASSERT_TRUE(test::WaitFor([&] { return latch.holding(); }));
  // station.reset blocks while joining the held starter, so the latch must be released from
  // another thread.
  std::thread release([&] { latch.release(); });
  station.reset();  // joins the starter, then stops and joins every worker it started
  release.join();
  EXPECT_EQ(sequence.inside.load(), 0);
}

}  // namespace
}  // namespace kvx

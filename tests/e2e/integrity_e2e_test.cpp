// Station integrity on simulated disks: one job per port and one port per
// disk, nothing trusted that came from a device, and job results that never
// call a failure a success. One test per group; each is a table of cases.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/messages.h"
#include "e2e/e2e_station.h"
#include "e2e/rework.h"
#include "engine/port_records.h"
#include "engine/serial_numbers.h"
#include "flash/capacity_bins.h"
#include "support/wait_for.h"

namespace kvx::e2e {
namespace {

using test::WaitFor;

using namespace std::chrono_literals;
using sim::DiskSpec;

// Names one scenario of a table: `name` labels any failure through SCOPED_TRACE and `run` holds
// the whole scenario, which in every table below builds its own SimStation so no case sees
// another's disks or records.
struct Case {
  const char* name;
  std::function<void()> run;
};

// Runs the cases in list order. The trace lives for one loop pass, so a failure inside `c.run()`
// carries that case's name; a failing ASSERT only returns from that case's lambda, so later cases
// still run.
void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// A disk whose first job command (the configuration table) never answers:
// the host gives up after the command's timeout, scaled here to about a
// second. Meanwhile the job is busy and the operator may stop it, pull the
// disk or press Start again.
DiskSpec Stuck() {
  // Starts from a normal controller disk, so discovery still identifies it; only the job's
  // configuration-table command is set up to hang.
  DiskSpec d = ControllerDisk();
  d.faults.timeouts = {{0xD5, 1, 1}};
  return d;
}

// Starts every port and returns once disk 0 is inside its stuck command.
std::uint64_t StartAndWaitUntilStuck(SimStation& s) {
  // The timeout scale goes to the simulator before any refresh or start, so the stuck command's
  // wait is already shortened when the job sends it.
  sim::Latency l;
  l.timeoutScale = 0.08;
  s.sim->setLatency(l);
  s.discovery.RefreshPorts();
  // Counted after identification, so the wait below only ends on a command of the job itself;
  // callers compare later counts with this value (identified + 1 means the disk saw just the stuck
  // command).
  const std::uint64_t identified = s.sim->disk(0).commandCount();
  s.station.StartAll();
  // EXPECT rather than ASSERT: a wait that runs out is reported, but the count is still returned
  // to the caller.
  EXPECT_TRUE(WaitFor([&] { return s.sim->disk(0).commandCount() > identified; }));
  return identified;
}

// Reads one byte of the first flash-type record as the configuration image holds it; used to
// confirm an edit landed before production starts.
std::uint32_t FlashTypeByte(ConfigImage& cfg, std::size_t offset) {
  return cfg.flashTypeRecord(0).bytes()[offset];
}

TEST(IntegrityE2E, OneJobPerPortAndOnePortPerDisk) {
  RunCases({
      {"Start after Stop does not start a second worker on a port still busy",
       [] {
         SimStation s(SimOf({Stuck()}));
         const std::uint64_t identified = StartAndWaitUntilStuck(s);
         // The worker is inside its stuck command and cannot return before the timeout, so the
         // port stays busy through the StartAll and the click that follow.
         s.station.StopAll();  // the operator answers yes
         s.station.StartAll();
         s.station.PortButtonClick(0);  // asks "Stop it?" of the busy port, never starts
         EXPECT_TRUE(s.station.busy(0)) << "the first worker still waits for its command";
         // WaitForIdle returns only after the stuck command times out; by then any second worker
         // would have sent commands of its own, which the count below would show.
         s.station.WaitForIdle();
         EXPECT_EQ(s.sim->disk(0).commandCount(), identified + 1)
             << "the disk saw the stuck command and nothing of a second job";
         EXPECT_NE(PortRecords::Of(s.station, 0).LastResult, 0);
         EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
         // With the port idle again, a new job runs from the start and must succeed, so the stop
         // left nothing that blocks the port.
         s.station.StartAll();
         s.station.WaitForIdle();
         EXPECT_EQ(PortRecords::Of(s.station, 0).LastResult, 0)
             << "an idle port starts again: " << PortRecords::Of(s.station, 0).FailureText;
       }},
      {"refreshes from two threads while disks come and go keep keys and devices apart",
       [] {
         SimStation s(SimOf(std::vector<DiskSpec>(6, ControllerDisk())));
         std::atomic<bool> done{false};
         // Two threads run the same refresh loop against each other while the main thread below
         // unplugs and replugs disks.
         auto refresher = [&] {
           while (!done.load()) s.discovery.RefreshPorts();
         };
         std::thread button(refresher), watcher(refresher);
         // Twenty rounds of `round % 6` pull each of the six disks at least three times; every
         // disk is plugged again when the loop ends.
         for (int round = 0; round < 20; ++round) {
           s.sim->unplug(round % 6);
           std::this_thread::sleep_for(1ms);
           s.sim->plug(round % 6);
         }
         // Both refreshers are stopped and joined before the last refresh, so the records checked
         // below come from one refresh with all six disks present.
         done = true;
         button.join();
         watcher.join();
         s.discovery.RefreshPorts();
         std::set<std::string> keys, paths;
         int present = 0;
         for (int k = 0; k < kPortCount; ++k) {
           const FORMATINFO& rec = PortRecords::Of(s.station, k);
           if (!rec.Present.load()) continue;
           ++present;
           // `insert().second` is false when the key was already seen, i.e. two present slots
           // claim the same key; the device-path check does the same for devices.
           EXPECT_TRUE(keys.insert(rec.PortKey).second) << "key on two slots: " << rec.PortKey;
           EXPECT_TRUE(paths.insert(rec.DevicePath).second) << "device on two slots: " << rec.DevicePath;
         }
         // Six, because every disk is plugged back by the end of the loop.
         EXPECT_EQ(present, 6);
       }},
      {"keys that plain concatenation would merge stay apart",
       [] {
         // Root port 12 of bus 1, port 2 of a hub on root port 1 of bus 1,
         // and root port 2 of bus 11 would all be "Port-112".
         sim::Profile p;
         p.disks = {ControllerDisk(), ControllerDisk(), ControllerDisk()};
         // A node's index in its `ports` vector is its port number minus one: the hub's second
         // port holds disk 0, so disk 0 sits at bus 1, root port 1, hub port 2, giving
         // "Port-1-1.2".
         sim::UsbNode hub{sim::UsbNode::Kind::Hub, -1, {{}, {sim::UsbNode::Kind::Disk, 0, {}}}};
         sim::UsbBus bus1{1, std::vector<sim::UsbNode>(12), ""};
         bus1.ports[0] = hub;
         // Index 11 is root port 12 of bus 1, so disk 1 gets "Port-1-12"; on bus 11, index 1 is
         // root port 2, so disk 2 gets "Port-11-2".
         bus1.ports[11] = {sim::UsbNode::Kind::Disk, 1, {}};
         sim::UsbBus bus11{11, {{}, {sim::UsbNode::Kind::Disk, 2, {}, 480}}, ""};
         p.buses = {bus1, bus11};
         SimStation s(std::make_unique<Simulator>(p));
         s.discovery.RefreshPorts();
         std::set<std::string> keys;
         // Slots 0 to 2 are read whatever disk each holds; comparing sets checks that the three
         // keys differ, not which slot got which.
         for (int k = 0; k < 3; ++k) keys.insert(PortRecords::Of(s.station, k).PortKey);
         EXPECT_EQ(keys, (std::set<std::string>{"Port-1-1.2", "Port-1-12", "Port-11-2"}));
       }},
      {"a refresh leaves a busy port's handle alone; the worker closes it; the value is not reused",
       [] {
         SimStation s(SimOf({Stuck(), ControllerDisk()}));
         // Handles of busy ports are read under the station's control lock,
         // as discovery reads them.
         auto handle = [&] {
           // The lock is held only while the lambda reads the handle and is released when it
           // returns.
           const auto control = s.station.controlLock();
           return PortRecords::Of(s.station, 0).hDevice;
         };
         StartAndWaitUntilStuck(s);
         const DeviceHandle held = handle();
         // Pulling the disk while its job is stuck: the refresh that follows must neither close
         // nor replace the handle the worker still uses.
         s.sim->unplug(0);
         s.discovery.RefreshPorts();
         EXPECT_TRUE(s.station.busy(0));
         EXPECT_EQ(handle(), held) << "the job still holds its handle";
         s.station.WaitForIdle();
         EXPECT_NE(PortRecords::Of(s.station, 0).LastResult, 0);
         EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
         // Once the job ends, the worker has closed the handle and the record holds
         // kInvalidHandle.
         EXPECT_EQ(PortRecords::Of(s.station, 0).hDevice, kInvalidHandle) << "the worker closed it";
         // The second port's ordinary disk finishes its job unaffected by port 0.
         EXPECT_EQ(PortRecords::Of(s.station, 1).LastResult, 0);
         s.sim->plug(0);
         s.discovery.RefreshPorts();
         EXPECT_TRUE(IsOpen(PortRecords::Of(s.station, 0).hDevice));
         // The replugged disk gets a new handle value, so a stale copy of the old value cannot
         // reach the new device.
         EXPECT_NE(PortRecords::Of(s.station, 0).hDevice, held);
       }},
      {"a different disk on a slot is opened and identified anew",
       [] {
         SimStation s(SimOf({ControllerDisk(), ControllerDisk()}));
         s.discovery.RefreshPorts();
         ASSERT_EQ(PortRecords::Of(s.station, 0).DevicePath, "sim:0");
         s.sim->unplug(0);
         // Clearing the records lets disk 1, until now on slot 1, be found anew and placed on slot
         // 0, as "sim:1" below shows.
         s.discovery.ClearPorts();  // "clear port records"
         s.discovery.RefreshPorts();
         const FORMATINFO& rec = PortRecords::Of(s.station, 0);
         EXPECT_EQ(rec.DevicePath, "sim:1");
         EXPECT_TRUE(IsOpen(rec.hDevice));
         EXPECT_EQ(rec.FlashTypeIndex, 0);
         EXPECT_EQ(rec.Present.load(), 1);
         // Checks the other slots: disk 1 must not stay on its old slot as well as on slot 0.
         for (int k = 1; k < kPortCount; ++k)
           EXPECT_FALSE(PortRecords::Of(s.station, k).Present.load() &&
                        PortRecords::Of(s.station, k).DevicePath == "sim:1")
               << "slot " << k << " holds the same disk";
       }},
      {"a failed identification keeps nothing of the disk before and cannot start",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         s.discovery.RefreshPorts();
         ASSERT_EQ(PortRecords::Of(s.station, 0).FlashTypeIndex, 0);
         sim::Faults noAnswer;
         noAnswer.senses = {{0xD6, 0x04, 0x44, 0, 1, 0}};  // Read ID fails from now on
         // The fault is injected while the disk is known; the unplug, refresh, plug and refresh
         // below make discovery identify it again with the fault in place.
         s.sim->injectFaults(0, noAnswer);
         s.sim->unplug(0);
         s.discovery.RefreshPorts();
         s.sim->plug(0);
         s.discovery.RefreshPorts();
         // A failed identification clears the flash type to -1 and the chip count to 0 rather than
         // keeping the earlier disk's values.
         EXPECT_EQ(PortRecords::Of(s.station, 0).FlashTypeIndex, -1);
         EXPECT_EQ(PortRecords::Of(s.station, 0).ChipCount, 0);
         s.station.StartAll();
         // With no flash type the port never becomes busy, and block 0 is never erased.
         EXPECT_FALSE(s.station.busy(0));
         EXPECT_EQ(s.sim->eraseCount(0, 0), 0u);
       }},
      {"a double-die type doubles this disk's chips, not the chip-count setting",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         auto ft = s.station.config().flashTypeRecord(0);
         // Sets bit 0 of the kFlagsB byte and keeps its other bits.
         ft.setByte(FlashTypeRecord::kFlagsB, std::uint8_t(ft.bytes()[FlashTypeRecord::kFlagsB] | 1));
         // Manual selection of type 0 with a chip count of 1; the disk's record must show 2 chips
         // while the selection's count and selection counter stay untouched.
         s.selection.automatic = false;
         s.selection.selected = 0;
         s.selection.count = 1;
         s.discovery.RefreshPorts();
         EXPECT_EQ(PortRecords::Of(s.station, 0).ChipCount, 2);
         EXPECT_EQ(s.selection.count, 1);
         EXPECT_EQ(s.selection.selections, 0);
       }},
      {"a flash type naming a missing code type ends red with 33313 before the disk is touched",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         // Scan-code byte 9 is the value this case treats as naming a missing code type; the next
         // line confirms the image holds it.
         s.station.config().flashTypeRecord(0).setByte(FlashTypeRecord::kScanCode, 9);
         ASSERT_EQ(FlashTypeByte(s.station.config(), FlashTypeRecord::kScanCode), 9u);
         s.produce();
         EXPECT_EQ(PortRecords::Of(s.station, 0).LastResult, msg::kDownloadError);
         EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
         // No erase on block 0: the job failed before sending anything to the flash.
         EXPECT_EQ(s.sim->eraseCount(0, 0), 0u);
       }},
  });
}

// Forged or damaged recordings on the flash: a re-format refuses them before
// it erases anything; the multi-chip reader treats the package as unrecorded.
TEST(IntegrityE2E, ValuesFromTheFlashAreCheckedBeforeUse) {
  using Edit = std::function<void(std::span<std::uint8_t, 512>)>;
  // One named edit of the 512-byte system-information sector, applied directly to the simulated
  // flash.
  struct Forgery {
    const char* name;
    Edit edit;
  };
  const Forgery forgeries[] = {
      {"system block beyond the chip", [](auto s) { PutBe16(s, sysinfo::kSysBlock, 0xFFF0); }},
      {"system-information page beyond the block", [](auto s) { s[sysinfo::kSysInfoPage] = 200; }},
      {"table bitmap page beyond the block", [](auto s) { s[sysinfo::kTableBitmapPage] = 77; }},
      {"code page beyond the block", [](auto s) { s[sysinfo::kCodePages] = 99; }},
  };
  // Each forgery gets a fresh station: a clean production, then the edit, then a re-format that
  // must refuse.
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(std::string("re-format: ") + f.name);
    SimStation s(SimOf({ControllerDisk()}));
    s.produce();
    ASSERT_EQ(PortRecords::Of(s.station, 0).LastResult, 0);
    // The block is taken from the produced record before the edit, so the erase counts below look
    // at the block that holds the recording.
    const std::uint32_t sysBlock = PortRecords::Of(s.station, 0).Flash.SysBlock;
    ASSERT_GT(EditSystemInformation(*s.sim, 0, 0, f.edit), 0);
    // Baseline count, so the check below sees any erase the re-format makes.
    const std::uint32_t erases = s.sim->eraseCount(0, sysBlock);
    s.station.options().scanLevelIndex = 2;  // "High Format"
    s.station.StartAll();
    s.station.WaitForIdle();
    // A refusal ends with -1, a red bar and "damaged" in the failure text, with the system block's
    // erase count unchanged.
    EXPECT_EQ(PortRecords::Of(s.station, 0).LastResult, -1);
    EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
    EXPECT_NE(PortRecords::Of(s.station, 0).FailureText.find("damaged"), std::string::npos)
        << PortRecords::Of(s.station, 0).FailureText;
    EXPECT_EQ(s.sim->eraseCount(0, sysBlock), erases) << "nothing erased";
  }

  // These edits go to package 1's recording on disk kB before the packages are moved; the
  // combination must still succeed and treat that package as unrecorded.
  const Forgery recordings[] = {
      {"sectors per page 9", [](auto s) { s[sysinfo::kSectorsPerPage] = 9; }},
      {"another page count", [](auto s) { PutBe16(s, sysinfo::kPagePerBlock, 64); }},
      {"blocks beyond the disk", [](auto s) { PutBe16(s, sysinfo::kBlockPerChip, 4000); }},
      {"table block beyond the chip", [](auto s) { PutBe16(s, sysinfo::kTableBlocks, 300); }},
      {"system block beyond the chip", [](auto s) { PutBe16(s, sysinfo::kSysBlock, 256); }},
      {"more zones than the tables hold", [](auto s) { s[sysinfo::kZoneCountMinus1] = 255; }},
  };
  for (const Forgery& f : recordings) {
    SCOPED_TRACE(std::string("multi-chip, package 1: ") + f.name);
    Rework w;
    ASSERT_GT(EditSystemInformation(*w.s.sim, Rework::kB, 0, f.edit), 0);
    w.moveThePackages();
    w.combine();
    const FORMATINFO& c = PortRecords::Of(w.s.station, Rework::kC);
    EXPECT_EQ(c.LastResult, 0) << w.s.station.display(Rework::kC).snapshot().text;
    // Package 1 counts as unrecorded: every one of its pages is bad.
    EXPECT_GE(c.BadPages, Rework::kBlocksPerChip * 32);
    // Block 150 of package 1 on the combined disk: erased once with the whole disk and never
    // again, so it was not laid out as a data block.
    EXPECT_EQ(w.s.sim->eraseCount(Rework::kC, Rework::kBlocksPerChip + 150), 1u)
        << "erased with the whole disk, never made a data block";
  }

  // This trace covers the rest of the test. Here package 0's recording is broken (zero sectors per
  // page), leaving nothing to build on, so the combination ends with -1 and red.
  SCOPED_TRACE("package 0 forged: no recording to build on");
  Rework w;
  ASSERT_GT(EditSystemInformation(*w.s.sim, Rework::kA, 0,
                                  [](auto s) { s[sysinfo::kSectorsPerPage] = 0; }),
            0);
  w.moveThePackages();
  w.combine();
  EXPECT_EQ(PortRecords::Of(w.s.station, Rework::kC).LastResult, -1);
  EXPECT_EQ(w.s.station.display(Rework::kC).snapshot().colour, BarColour::Red);
}

TEST(IntegrityE2E, JobResultsNeverCallAFailureASuccess) {
  RunCases({
      {"a forced block range that is not a number ends red",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         // `kNotANumber` stands for a block range typed as "1O0"; paired with a valid end of 100,
         // the job must still end red with "not a number" in its failure text.
         s.station.options().fromBlock = LiveOptions::kNotANumber;  // "1O0"
         s.station.options().toBlock = 100;
         s.produce();
         EXPECT_NE(PortRecords::Of(s.station, 0).LastResult, 0);
         EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
         EXPECT_NE(PortRecords::Of(s.station, 0).FailureText.find("not a number"),
                   std::string::npos);
       }},
      {"a disk matching no bin row never shows the previous disk's bin",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         auto& o = s.station.options();
         // The comma operator sets the three fields of bin row 0; a range of 1 to 100000 catches
         // this disk, so its bin number is 1 (rows count from 1).
         o.fromBin[0] = 1, o.toBin[0] = 100000, o.mBin[0] = 8;
         s.produce();
         ASSERT_EQ(PortRecords::Of(s.station, 0).LastResult, 0);
         EXPECT_EQ(PortRecords::Of(s.station, 0).BinNo, 1);
         // Narrowed to 1..2, no row matches: the next job must reset the bin number to 0 and show
         // BIN-0, not keep 1.
         o.fromBin[0] = 1, o.toBin[0] = 2;  // no row matches now
         s.station.StartAll();
         s.station.WaitForIdle();
         EXPECT_EQ(PortRecords::Of(s.station, 0).BinNo, 0);
         EXPECT_NE(s.station.display(0).snapshot().text.find("BIN-0"), std::string::npos);
       }},
      {"a matching row of size 0 does not make a 0 MB product",
       [] {
         SimStation s(SimOf({ControllerDisk()}));
         auto& o = s.station.options();
         // A matching row of size 0 still sets bin 1, but the fixed size falls back to the disk's
         // own sector count.
         o.fromBin[0] = 1, o.toBin[0] = 100000, o.mBin[0] = 0;
         s.produce();
         const FORMATINFO& rec = PortRecords::Of(s.station, 0);
         ASSERT_EQ(rec.LastResult, 0);
         EXPECT_EQ(rec.BinNo, 1);
         EXPECT_GT(rec.DiskSectors, 0u);
         EXPECT_EQ(rec.FixedSectors, rec.DiskSectors) << "no declared size: the disk keeps its own";
       }},
      {"serials fit 16 characters, never repeat, and running out ends red",
       [] {
         SimStation s(SimOf(std::vector<DiskSpec>(3, ControllerDisk())));
         // Two serials are left before kLastSerialNumber, so of three disks two get serials and
         // one is refused; which slot is refused is not fixed, so the loop counts.
         s.serialCounter = kLastSerialNumber - 2;
         auto& image = s.station.config();
         image.setU8(ConfigImage::kSerialMode, std::uint8_t(SerialMode::Inc));
         // The 18-character text is cut to ten letters before the six-digit counter, giving 16
         // characters such as "ABCDEFGHIJ999998".
         image.setText(ConfigImage::kSerialNumber, ConfigImage::kSerialNumberWidth, "ABCDEFGHIJKLMNOPQR");
         s.produce();
         std::set<std::string> serials;
         int refused = 0;
         for (int k = 0; k < 3; ++k) {
           const FORMATINFO& rec = PortRecords::Of(s.station, k);
           if (rec.LastResult != 0) {
             ++refused;
             EXPECT_EQ(s.station.display(k).snapshot().colour, BarColour::Red);
             EXPECT_FALSE(rec.FailureText.empty()) << "the refusal says why";
             continue;
           }
           EXPECT_LE(rec.SerialText.size(), 16u);
           EXPECT_TRUE(serials.insert(rec.SerialText).second) << rec.SerialText;
         }
         EXPECT_EQ(serials, (std::set<std::string>{"ABCDEFGHIJ999998", "ABCDEFGHIJ999999"}));
         EXPECT_EQ(refused, 1);
       }},
      {"the erase phase erases every block of every chip once when blocks are no multiple of 64",
       [] {
         // Two chips of 200 blocks each: blocks 0 to 399. 200 is 3 × 64 + 8, so each chip ends
         // with a partial group of 8 blocks, which must be erased like the rest.
         DiskSpec d = ControllerDisk(2);
         d.geometry.blocksPerChip = 200;
         SimStation s(SimOf({d}));
         DemoSettings(s.station.config(), 200);
         // Only the scan runs, so the single erase per block counted below comes from the scan's
         // erase phase alone.
         s.station.options().onlyScan = true;
         s.produce();
         ASSERT_EQ(PortRecords::Of(s.station, 0).LastResult, 0)
             << s.station.display(0).snapshot().text;
         int wrong = 0;
         for (std::uint32_t b = 0; b < 400; ++b) wrong += s.sim->eraseCount(0, b) != 1;
         EXPECT_EQ(wrong, 0);
       }},
  });
}

}  // namespace
}  // namespace kvx::e2e

/*
 * Tests PortDiscovery against fakes: a USB tree (TreeTopology), fake disks that answer with a
 * flash ID, an in-memory port map, a list catalog and a fake type selection. Each test describes a
 * tree with topo.set, calls RefreshPorts and then reads three results: the port map's key/slot
 * lines, the per-slot records from PortRecords::Of, and the slot's display snapshot. The fixture
 * builds one Station on the fake disks and hands it to the PortDiscovery together with the
 * topology, map, catalog and selection. HoldingSequence keeps started jobs running, so tests can
 * see what a refresh does to a busy port.
 */
#include "device/port_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/port_records.h"
#include "engine/station.h"
#include "support/flash_fakes.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using test::Lanes;
using test::kSilent;
using test::TreeTopology;

// Default ID for disks made with disk(). It matches catalog entry 0, so those disks identify as
// "K9GAG".
constexpr std::uint32_t X = 0xECD35195;

// Jobs that run until told to stop, for ports that must stay busy.
class HoldingSequence : public ProductionSequence {
 public:
  // Counts jobs currently inside RunProduction. Tests poll it to learn that a job has started, or
  // that none ran at all.
  std::atomic<int> running{0};
  std::int32_t RunProduction(PortJob& job) override {
    ++running;
    while (!job.stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return msg::kCancel;
  }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    // Entry 0 matches X. Entry 1 is the double-die type that the manual-selection test picks by
    // index.
    catalog.types = {{X, 0, 4096, 64, 4, false, "K9GAG"}, {0x2222, 0, 2048, 64, 4, true, "Dual"}};
    // Bus 1: root ports 1..4; a hub on root port 2 with 4 ports.
    topo.roots = {{1, "usb1", ""}};
    // Root bus "usb1" starts with 4 ports and no attachments. Tests that need more ports replace
    // this vector.
    topo.hubs["usb1"] = std::vector<UsbPortState>(4);
    topo.hubs["1-2"] = std::vector<UsbPortState>(4);
  }
  // Registers a fake disk at `path` with a single chip, chip 0, that answers `id`.
  void disk(const std::string& path, std::uint32_t id = X) {
    disks.disks[path].chips = {{0, Lanes(id, kSilent)}};
  }
  // The port map's key/slot pairs in the order the map holds them.
  std::vector<std::pair<std::string, std::string>> lines() { return portMap.lines(); }

  test::IdDisks disks;
  HoldingSequence sequence;
  FixedAnswerOperator op{true};
  Station station{disks, sequence, op, Language::English};
  TreeTopology topo;
  MemoryPortMap portMap;
  test::ListCatalog catalog;
  test::FakeSelection selection;
  // Declared last, so it is built after every fake it receives.
  PortDiscovery discovery{station, topo, portMap, catalog, selection};
};

// Slots follow walk order, not port numbers. Root port 2 is empty, so the disk on port 3 gets slot
// 1 and the disk on port 4 gets slot 2.
TEST_F(DiscoveryTest, NewPortsGetSlotsInWalkOrderAndAreIdentified) {
  disk("/dev/sg1");
  disk("/dev/sg3");
  disk("/dev/sg4");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  topo.set("usb1", 3, TreeTopology::Disk("/dev/sg3"));
  topo.set("usb1", 4, TreeTopology::Disk("/dev/sg4"));
  discovery.RefreshPorts();
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lines(), (L{{"Port-1-1", "0"}, {"Port-1-3", "1"}, {"Port-1-4", "2"}}));
  EXPECT_EQ(discovery.portList(),
            (std::vector<std::string>{"Port-1-1=0", "Port-1-3=1", "Port-1-4=2"}));
  for (int slot = 0; slot < 3; ++slot) {
    const auto& rec = PortRecords::Of(station, slot);
    EXPECT_EQ(rec.Present.load(), 1);
    EXPECT_TRUE(IsOpen(rec.hDevice));
    EXPECT_EQ(rec.FlashTypeIndex, 0);
    EXPECT_EQ(rec.ChipCount, 1);
    const PortView v = station.display(slot).snapshot();
    EXPECT_TRUE(v.buttonEnabled);
    // Display text for an identified disk: chip count, type name, flash ID and the catalog's page
    // value.
    EXPECT_EQ(v.text, "pcs = 1  Type = K9GAG  FlashID = 0xECD35195  Page = 64");
    EXPECT_EQ(v.colour, BarColour::Blue);
  }
  EXPECT_EQ(disks.pathOf(PortRecords::Of(station, 1).hDevice), "/dev/sg3");
  // Automatic identification leaves the selection at its first entry.
  EXPECT_EQ(selection.selected, 0);

  // A refresh with nothing changed does no device I/O.
  const int commands = disks.commands.load();
  // The second walk finds the same tree, so the fake disk's command counter must not move.
  discovery.RefreshPorts();
  EXPECT_EQ(disks.commands.load(), commands);
}

// Keys join the bus with "-" and the hub path with ".". This keeps hub 1 port 2 ("Port-1-1.2")
// apart from root port 12 ("Port-1-12").
TEST_F(DiscoveryTest, HubsAreWalkedMiceAreSkippedKeysNeverCollide) {
  disk("/dev/sg7");
  disk("/dev/sg8");
  // Port 2 behind the hub on root port 1, and root port 12: joined without
  // separators both would read "Port-112"; they must be two keys.
  topo.hubs["usb1"] = std::vector<UsbPortState>(12);
  topo.set("usb1", 1, TreeTopology::Hub("1-1"));
  topo.hubs["1-1"] = std::vector<UsbPortState>(4);
  topo.set("1-1", 2, TreeTopology::Disk("/dev/sg7"));
  // A mouse gets neither a key nor a slot.
  topo.set("1-1", 3, {UsbAttachment::Mouse, "", ""});
  topo.set("usb1", 12, TreeTopology::Disk("/dev/sg8"));
  // An Other attachment gets a slot (1) but no device path or handle.
  topo.set("usb1", 5, {UsbAttachment::Other, "", ""});
  discovery.RefreshPorts();
  using L = std::vector<std::pair<std::string, std::string>>;
  // The hub on root port 1 is walked before root port 5, so its disk takes slot 0.
  EXPECT_EQ(lines(), (L{{"Port-1-1.2", "0"}, {"Port-1-5", "1"}, {"Port-1-12", "2"}}));
  EXPECT_EQ(PortRecords::Of(station, 1).DevicePath, "")
      << "a device that is no disk gets a slot, no path";
  EXPECT_FALSE(IsOpen(PortRecords::Of(station, 1).hDevice));
}

TEST_F(DiscoveryTest, ReplugKeepsTheSlotUnplugFreesThePort) {
  disk("/dev/sg1");
  disk("/dev/sg2");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  topo.set("usb1", 3, TreeTopology::Disk("/dev/sg2"));
  discovery.RefreshPorts();
  const DeviceHandle first = PortRecords::Of(station, 0).hDevice;
  const std::string identified = station.display(0).snapshot().text;
  ASSERT_FALSE(identified.empty());

  // An empty attachment means the socket is unplugged. The slot's handle is closed and Present
  // drops to 0.
  topo.set("usb1", 1, {});
  discovery.RefreshPorts();
  EXPECT_EQ(PortRecords::Of(station, 0).Present.load(), 0);
  EXPECT_EQ(PortRecords::Of(station, 0).hDevice, kInvalidHandle);
  EXPECT_EQ(disks.closed, std::vector<DeviceHandle>{first});
  EXPECT_FALSE(station.display(0).snapshot().buttonEnabled);
  // The slot keeps its last line, marked removed, through further refreshes.
  for (int refresh = 0; refresh < 2; ++refresh) {
    const PortView gone = station.display(0).snapshot();
    EXPECT_EQ(gone.text, identified);
    EXPECT_TRUE(gone.removed);
    discovery.RefreshPorts();
  }
  EXPECT_FALSE(station.display(1).snapshot().removed) << "a socket that kept its disk";
  // Slot 5 was never assigned, so it carries no removed mark.
  EXPECT_FALSE(station.display(5).snapshot().removed) << "a socket never used";

  // The same disk back in the same socket: the same slot, a new handle, no
  // removed mark.
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  EXPECT_EQ(PortRecords::Of(station, 0).Present.load(), 1);
  EXPECT_TRUE(IsOpen(PortRecords::Of(station, 0).hDevice));
  // Replugging opens a new handle rather than reviving the closed one.
  EXPECT_NE(PortRecords::Of(station, 0).hDevice, first);
  EXPECT_FALSE(station.display(0).snapshot().removed);
  EXPECT_EQ(station.display(0).snapshot().text, identified) << "identified afresh";
  // Into a socket never used before: a new slot.
  topo.set("usb1", 1, {});
  // Port-1-4 has no saved slot. Slots 0 and 1 still belong to Port-1-1 and Port-1-3, so it gets
  // slot 2 and the map grows to 3 lines.
  topo.set("usb1", 4, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  EXPECT_EQ(PortRecords::Of(station, 2).DevicePath, "/dev/sg1");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(DiscoveryTest, ClearPortsRestartsNumberingWithoutTwoSlotsForOneDisk) {
  disk("/dev/sg1");
  disk("/dev/sg2");
  topo.set("usb1", 3, TreeTopology::Disk("/dev/sg1"));
  topo.set("usb1", 4, TreeTopology::Disk("/dev/sg2"));
  discovery.RefreshPorts();
  ASSERT_EQ(PortRecords::Of(station, 1).DevicePath, "/dev/sg2");
  // Empties the port map and the port list. The slot records keep their disks until the next
  // refresh.
  discovery.ClearPorts();
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(discovery.portList().empty());
  topo.set("usb1", 3, {});
  // Numbering restarts at 0, so the disk held by slot 1 moves to slot 0. Slot 1 must then release
  // it rather than keep a second claim on the same path.
  discovery.RefreshPorts();
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lines(), (L{{"Port-1-4", "0"}}));
  EXPECT_EQ(PortRecords::Of(station, 0).DevicePath, "/dev/sg2");
  EXPECT_EQ(PortRecords::Of(station, 0).Present.load(), 1);
  EXPECT_EQ(PortRecords::Of(station, 1).Present.load(), 0)
      << "the old slot let go of the same disk";
}

TEST_F(DiscoveryTest, BadIniLinesNeverGiveASlotOutsideTheRangeOrTwice) {
  for (int i = 1; i <= 4; ++i) {
    disk("/dev/sg" + std::to_string(i));
    topo.set("usb1", i, TreeTopology::Disk("/dev/sg" + std::to_string(i)));
  }
  // Saved lines that must be overridden: an out-of-range slot, a non-number, a slot that Port-1-3
  // already claims, and slot 4 reserved by a key for an absent port.
  portMap.set({{"Port-1-1", "999"}, {"Port-1-2", "abc"}, {"Port-1-3", "1"}, {"Port-1-4", "1"},
               {"Port-9-9", "4"}});
  discovery.RefreshPorts();
  std::map<std::string, std::string> m;
  for (auto& [k, v] : lines()) m[k] = v;
  // Port-1-3 keeps its valid saved slot. The other three keys get fresh slots in 0..63, none of
  // them 4 and none shared.
  EXPECT_EQ(m["Port-1-3"], "1");
  std::set<std::string> values;
  for (const char* k : {"Port-1-1", "Port-1-2", "Port-1-3", "Port-1-4"}) {
    const int v = std::stoi(m[k]);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 64);
    EXPECT_NE(v, 4) << "slot 4 belongs to Port-9-9";
    EXPECT_TRUE(values.insert(m[k]).second) << k << " shares slot " << m[k];
  }
}

// Seventy disks but only slots 0..63. The walk assigns 64 slots, the last going to root port 64
// with /dev/sg64, and ports 65..70 get none.
TEST_F(DiscoveryTest, NoSlotBeyondSixtyThree) {
  topo.hubs["usb1"] = std::vector<UsbPortState>(70);
  for (int i = 1; i <= 70; ++i) {
    const std::string path = "/dev/sg" + std::to_string(i);
    disk(path);
    topo.set("usb1", i, TreeTopology::Disk(path));
  }
  discovery.RefreshPorts();
  EXPECT_EQ(lines().size(), 64u);
  EXPECT_EQ(lines().back().first, "Port-1-64");
  EXPECT_EQ(PortRecords::Of(station, 63).DevicePath, "/dev/sg64");
}

TEST_F(DiscoveryTest, SlotWhoseDiskChangedReopensAndIdentifiesTheNewOne) {
  disk("/dev/sg1");
  disk("/dev/sg5", 0x7777);  // a flash nobody knows
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  ASSERT_EQ(PortRecords::Of(station, 0).FlashTypeIndex, 0);
  const DeviceHandle old = PortRecords::Of(station, 0).hDevice;
  // Same socket, different disk. The slot closes the old handle and opens the new path.
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg5"));
  discovery.RefreshPorts();
  EXPECT_EQ(disks.closed, std::vector<DeviceHandle>{old});
  EXPECT_EQ(disks.pathOf(PortRecords::Of(station, 0).hDevice), "/dev/sg5");
  // 0x7777 matches no catalog entry. The index becomes -1 instead of keeping entry 0 from
  // /dev/sg1, and the bar turns red.
  EXPECT_EQ(PortRecords::Of(station, 0).FlashTypeIndex, -1) << "no flash type of the previous disk";
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Red);
  station.StartAll();
  station.WaitForIdle();
  EXPECT_EQ(sequence.running.load(), 0);
  // StartAll skips the slot because it has no flash type, so no job ever enters the sequence.
  EXPECT_FALSE(station.busy(0)) << "an unidentified disk cannot be started";
}

TEST_F(DiscoveryTest, DiskWithoutItsScsiNodeWaitsForALaterRefresh) {
  // A disk reported with an empty path gets no slot yet. The next refresh, once the path is known,
  // assigns slot 0.
  topo.set("usb1", 1, TreeTopology::Disk(""));
  discovery.RefreshPorts();
  EXPECT_TRUE(lines().empty());
  disk("/dev/sg1");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  EXPECT_EQ(PortRecords::Of(station, 0).Present.load(), 1);
}

TEST_F(DiscoveryTest, ABusyPortKeepsItsHandleUntilItsJobEnds) {
  disk("/dev/sg1");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  const DeviceHandle h = PortRecords::Of(station, 0).hDevice;
  station.StartAll();
  // Waits until the holding job is inside RunProduction, so the port is busy during the refreshes
  // below.
  ASSERT_TRUE(test::WaitFor([&] { return sequence.running.load() == 1; }));

  topo.set("usb1", 1, {});  // pulled mid-job
  discovery.RefreshPorts();
  // A refresh does not close the handle of a running job, even though the socket is empty.
  EXPECT_EQ(PortRecords::Of(station, 0).hDevice, h) << "the job still holds its handle";
  EXPECT_TRUE(disks.closed.empty());
  // Plugged again while the old job runs: the slot is not re-opened under it.
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  // Replugging during the job neither opens a second handle nor replaces the job's handle.
  discovery.RefreshPorts();
  EXPECT_EQ(PortRecords::Of(station, 0).hDevice, h);
  topo.set("usb1", 1, {});
  discovery.RefreshPorts();

  // Clearing the slot's Running flag ends the held job. The test then waits for the worker, which
  // closes the handle.
  PortRecords::Of(station, 0).Running.store(0);
  station.WaitForIdle();
  EXPECT_EQ(disks.closed, std::vector<DeviceHandle>{h}) << "the worker closed it";
  EXPECT_EQ(PortRecords::Of(station, 0).hDevice, kInvalidHandle);
  const PortView ended = station.display(0).snapshot();
  EXPECT_FALSE(ended.buttonEnabled);
  // The job's result line stays, failed and marked removed, over refreshes
  // of the empty socket.
  discovery.RefreshPorts();
  const PortView kept = station.display(0).snapshot();
  EXPECT_TRUE(kept.removed);
  EXPECT_EQ(kept.state, PortState::Failed);
  EXPECT_FALSE(kept.reason.empty());
  EXPECT_EQ(kept.text, ended.text);
  // The finished job's result line survives later refreshes as a failed, removed entry.
  EXPECT_NE(kept.text.find("Finished."), std::string::npos) << kept.text;

  // Another disk in that socket: nothing of the old job stays.
  disk("/dev/sg5");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg5"));
  // A different disk in the same socket resets state, reason, text and removed mark, and
  // re-enables the button.
  discovery.RefreshPorts();
  const PortView fresh = station.display(0).snapshot();
  EXPECT_FALSE(fresh.removed);
  EXPECT_EQ(fresh.state, PortState::Idle);
  EXPECT_TRUE(fresh.reason.empty());
  EXPECT_EQ(fresh.text.find("Finished."), std::string::npos) << fresh.text;
  EXPECT_TRUE(fresh.buttonEnabled);
}

// With manual selection, entry 1 is a double-die type. ChipCount becomes 2 × 2 = 4 and MultiChip
// is set.
TEST_F(DiscoveryTest, ManualFlashTypeDoublesDualDieWithoutTouchingTheSetting) {
  selection.automatic = false;
  selection.selected = 1;  // "Dual"
  selection.count = 2;
  disk("/dev/sg1");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  discovery.RefreshPorts();
  const auto& rec = PortRecords::Of(station, 0);
  EXPECT_EQ(rec.FlashTypeIndex, 1);
  EXPECT_EQ(rec.ChipCount, 4);
  EXPECT_EQ(rec.MultiChip, 1);
  // The doubling is applied only to the slot record. The selection's count and selection tally
  // stay as they were.
  EXPECT_EQ(selection.count, 2) << "the chip-count setting is not doubled";
  EXPECT_EQ(selection.selections, 0);
  // The manual-type text carries only the chip count and type name.
  EXPECT_EQ(station.display(0).snapshot().text, "pcs = 4  Type = Dual ");
}

TEST_F(DiscoveryTest, ARefreshCutShortStopsWalkingAndTheNextOneFinishes) {
  disk("/dev/sg1");
  disk("/dev/sg4");
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  topo.set("usb1", 4, TreeTopology::Disk("/dev/sg4"));
  // Called on each port query. At port 2 it records a device change and cuts the walk short, so
  // /dev/sg4 on port 4 is not reached.
  topo.onPortQuery = [&](const std::string&, int port) {
    if (port == 2) {
      discovery.noteDeviceChange();  // a disk arrives while the walk runs
      discovery.cutShort();
    }
  };
  discovery.RefreshPorts();
  EXPECT_EQ(lines().size(), 1u) << "the walk stopped after port 2";
  // A cut-short walk leaves the pending change count at 1. The next full refresh reaches port 4
  // and brings the count to 0.
  EXPECT_EQ(discovery.deviceChangeCount(), 1u) << "the arrival is still pending";
  EXPECT_FALSE(discovery.refreshRunning());
  topo.onPortQuery = nullptr;
  discovery.RefreshPorts();
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(discovery.deviceChangeCount(), 0u);
}

TEST_F(DiscoveryTest, ConcurrentRefreshesNeverShareSlots) {
  topo.hubs["usb1"] = std::vector<UsbPortState>(16);
  for (int i = 1; i <= 16; ++i) {
    const std::string path = "/dev/sg" + std::to_string(i);
    disk(path);
    topo.set("usb1", i, TreeTopology::Disk(path));
  }
  // Two refreshes race over 16 disks. Each slot ends up with a distinct path, and each disk is
  // opened exactly once.
  std::thread a([&] { discovery.RefreshPorts(); });
  std::thread b([&] { discovery.RefreshPorts(); });
  a.join();
  b.join();
  EXPECT_EQ(lines().size(), 16u);
  std::set<std::string> paths;
  for (int slot = 0; slot < 16; ++slot) {
    EXPECT_EQ(PortRecords::Of(station, slot).Present.load(), 1);
    EXPECT_TRUE(paths.insert(PortRecords::Of(station, slot).DevicePath).second);
  }
  EXPECT_EQ(disks.openCount.load(), 16) << "every disk opened once";
}

}  // namespace
}  // namespace kvx

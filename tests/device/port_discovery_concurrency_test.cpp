// Port discovery against the station's other threads: job starts that race a
// refresh, and the refresh's parallel identification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/port_discovery.h"
#include "engine/port_records.h"
#include "engine/station.h"
#include "support/flash_fakes.h"

namespace kvx {
namespace {

using test::kSilent;
using test::Lanes;
using test::TreeTopology;

constexpr std::uint32_t X = 0xECD35195;
constexpr std::uint32_t D = 0x2222;

// A short job that keeps using the handle it started with and counts the
// jobs whose handle was taken away or replaced under them.
class HandleCheckingSequence : public ProductionSequence {
 public:
  explicit HandleCheckingSequence(DeviceAccess& devices) : devices_(devices) {}
  std::atomic<int> jobs{0}, lostHandles{0};

  std::int32_t RunProduction(PortJob& job) override {
    ++jobs;
    const DeviceHandle h = job.rec.hDevice;
    std::array<std::uint8_t, 8> buffer{};
    Cdb cdb{};
    cdb[0] = op::kReadFlashId;
    for (int i = 0; i < 20 && !job.stopRequested(); ++i) {
      if (job.rec.hDevice != h ||
          devices_.send(DataDirection::In, h, cdb, buffer.data(), 8, 0, 2) != 0) {
        ++lostHandles;
        return -1;
      }
      std::this_thread::yield();
    }
    return 0;
  }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }

 private:
  DeviceAccess& devices_;
};

class DiscoveryConcurrencyTest : public ::testing::Test {
 protected:
  DiscoveryConcurrencyTest() {
    catalog.types = {{X, 0, 4096, 64, 4, false, "K9GAG"}, {D, 0, 2048, 64, 4, false, "Other"}};
    topo.roots = {{1, "usb1", ""}};
    topo.hubs["usb1"] = std::vector<UsbPortState>(kSockets);
  }
  void disk(const std::string& path, std::uint32_t id = X) {
    disks.disks[path].chips = {{0, Lanes(id, kSilent)}};
  }

  static constexpr int kSockets = 24;
  test::IdDisks disks;
  HandleCheckingSequence sequence{disks};
  FixedAnswerOperator op{true};
  Station station{disks, sequence, op, Language::English};
  TreeTopology topo;
  MemoryPortMap portMap;
  test::ListCatalog catalog;
  test::FakeSelection selection;
  PortDiscovery discovery{station, topo, portMap, catalog, selection};
};

// Every socket's disk is swapped between two paths before each refresh, so
// every refresh replaces the handle of each idle port, while Start All starts
// whatever is identified. A port that became busy after the refresh looked
// at it must keep its job's handle.
TEST_F(DiscoveryConcurrencyTest, AJobStartedDuringARefreshKeepsItsHandle) {
  for (int i = 1; i <= kSockets; ++i) {
    for (const char* side : {"a", "b"}) disk("/dev/sg" + std::to_string(i) + side);
    topo.set("usb1", i, TreeTopology::Disk("/dev/sg" + std::to_string(i) + "a"));
  }
  discovery.RefreshPorts();

  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int round = 1; round <= 300; ++round) {
      const char* side = round % 2 ? "b" : "a";
      for (int i = 1; i <= kSockets; ++i)
        topo.set("usb1", i, TreeTopology::Disk("/dev/sg" + std::to_string(i) + side));
      discovery.RefreshPorts();
    }
    done = true;
  });
  // The window thread: Start All again and again while the refreshes run.
  while (!done.load()) {
    station.StartAll();
    std::this_thread::yield();
  }
  refresher.join();
  station.WaitForIdle();

  EXPECT_GT(sequence.jobs.load(), 0) << "no job started during the refreshes";
  EXPECT_EQ(sequence.lostHandles.load(), 0)
      << "of " << sequence.jobs.load() << " jobs, these lost their handle to a refresh";
}

// Read ID answers are held until as many identifications run at once as the
// bound allows (or a generous time passes), so the peak shows whether the
// refresh identifies in parallel and never more than its bound at a time.
class GatedDisks : public test::IdDisks {
 public:
  int gateAt = 0;
  std::atomic<int> inFlight{0}, peak{0};

  ScsiResult send(DataDirection d, DeviceHandle h, const Cdb& cdb, void* buffer,
                  std::uint32_t length, std::uint8_t lun, std::uint32_t timeout) override {
    if (cdb[0] != op::kReadFlashId) return IdDisks::send(d, h, cdb, buffer, length, lun, timeout);
    {
      std::unique_lock l(gate_);
      const int now = ++inFlight;
      peak = std::max(peak.load(), now);
      if (now >= gateAt) open_ = true;
      opened_.notify_all();
      // Once: a refresh that identifies one disk at a time waits here only once.
      if (!open_ && !timedOut_)
        timedOut_ = !opened_.wait_for(l, std::chrono::seconds(5), [&] { return open_; });
    }
    const ScsiResult r = IdDisks::send(d, h, cdb, buffer, length, lun, timeout);
    --inFlight;
    return r;
  }

 private:
  std::mutex gate_;
  std::condition_variable opened_;
  bool open_ = false, timedOut_ = false;
};

TEST(DiscoveryParallelTest, ManyDisksAreIdentifiedInParallelWithinTheBoundInSlotOrder) {
  constexpr int kDisks = 40;
  GatedDisks disks;
  disks.gateAt = int(PortDiscovery::kMaxParallelIdentifications);
  HandleCheckingSequence sequence{disks};
  FixedAnswerOperator op{true};
  Station station{disks, sequence, op, Language::English};
  TreeTopology topo;
  topo.roots = {{1, "usb1", ""}};
  topo.hubs["usb1"] = std::vector<UsbPortState>(kDisks);
  MemoryPortMap portMap;
  test::ListCatalog catalog;
  catalog.types = {{X, 0, 4096, 64, 4, false, "K9GAG"}, {D, 0, 2048, 64, 4, false, "Other"}};
  test::FakeSelection selection;
  PortDiscovery discovery{station, topo, portMap, catalog, selection};
  for (int i = 1; i <= kDisks; ++i) {
    const std::string path = "/dev/sg" + std::to_string(i);
    // The last slot's disk has the other flash: applied in slot order, its
    // type is the one left selected.
    disks.disks[path].chips = {{0, Lanes(i == kDisks ? D : X, kSilent)}};
    topo.set("usb1", i, TreeTopology::Disk(path));
  }

  discovery.RefreshPorts();

  EXPECT_EQ(disks.peak.load(), int(PortDiscovery::kMaxParallelIdentifications));
  for (int slot = 0; slot < kDisks; ++slot) {
    const FORMATINFO& rec = PortRecords::Of(station, slot);
    EXPECT_EQ(disks.pathOf(rec.hDevice), "/dev/sg" + std::to_string(slot + 1)) << slot;
    EXPECT_EQ(rec.FlashTypeIndex, slot + 1 == kDisks ? 1 : 0) << slot;
  }
  EXPECT_EQ(selection.selections, kDisks);
  EXPECT_EQ(selection.selected, 1);
  EXPECT_EQ(disks.openCount.load(), kDisks);
}

}  // namespace
}  // namespace kvx

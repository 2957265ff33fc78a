/*
 * Tests `HotplugWatcher` with a change source that fires only when a test calls `fire()`. Each
 * change the watcher reports bumps `requests` and asks the `RefreshWorker` to run
 * `discovery.RefreshPorts()` on its own thread, and discovery then fills the station's port
 * records from the fake USB tree. The tests poll with `WaitFor` until the records show a disk
 * arrive or leave, then stop the watcher.
 */
#include "device/hotplug_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/port_records.h"
#include "engine/station.h"
#include "support/flash_fakes.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::TreeTopology;

// `fire` calls the callback while holding the same mutex as `stop`. Once `stop` has returned, no
// callback can still be running or start later.
class ManualSource : public HotplugSource {
 public:
  void start(std::function<void()> onChange) override {
    std::lock_guard l(m_);
    onChange_ = std::move(onChange);
  }
  void stop() override {
    std::lock_guard l(m_);
    onChange_ = nullptr;
  }
  void fire() {
    std::lock_guard l(m_);
    if (onChange_) onChange_();
  }

 private:
  std::mutex m_;
  std::function<void()> onChange_;
};

// Jobs return 0 at once; these tests only look at discovery, not production.
class NoJobs : public ProductionSequence {
 public:
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

// Members are built in declaration order: station before discovery, and the worker before the
// watcher whose callback uses it. Destruction runs in reverse, so the watcher goes first.
class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    // One flash type whose id matches the one each fake disk answers with, so any plugged disk is
    // identified.
    catalog.types = {{0xECD35195, 0, 4096, 64, 4, false, "K9GAG"}};
    topo.roots = {{1, "usb1", ""}};
    // Four empty sockets on one root hub. Disks /dev/sg1 to /dev/sg4 exist but are seen only once
    // `topo.set` attaches them.
    topo.hubs["usb1"] = std::vector<UsbPortState>(4);
    for (int i = 1; i <= 4; ++i)
      disks.disks["/dev/sg" + std::to_string(i)].chips = {
          {0, test::Lanes(0xECD35195, test::kSilent)}};
  }
  test::IdDisks disks;
  NoJobs sequence;
  FixedAnswerOperator op{true};
  Station station{disks, sequence, op, Language::English};
  TreeTopology topo;
  MemoryPortMap portMap;
  test::ListCatalog catalog;
  test::FakeSelection selection;
  PortDiscovery discovery{station, topo, portMap, catalog, selection};
  ManualSource source;
  RefreshWorker worker{[this] { discovery.RefreshPorts(); }};
  std::atomic<int> requests{0};
  HotplugWatcher watcher{discovery, source,
                         [this] {
                           ++requests;
                           worker.request();
                         }};
};

// `start()` refreshes once without any change event, so a disk plugged before start is found.
// Unplugging then needs `fire()` to be noticed, and it leaves slot 0 absent with its button
// disabled.
TEST_F(WatcherTest, FirstRefreshByItselfThenUnplugSeen) {
  topo.set("usb1", 1, TreeTopology::Disk("/dev/sg1"));
  watcher.start();
  ASSERT_TRUE(test::WaitFor([&] { return PortRecords::Of(station, 0).Present.load() == 1; }))
      << "disks present at start are found unasked";

  topo.set("usb1", 1, {});
  source.fire();
  ASSERT_TRUE(test::WaitFor([&] { return PortRecords::Of(station, 0).Present.load() == 0; }));
  EXPECT_FALSE(station.display(0).snapshot().buttonEnabled);
  watcher.stop();
}

TEST_F(WatcherTest, APlugDuringAWalkCutsItShortAndANewRefreshFindsTheDisk) {
  std::atomic<bool> plugged{false};
  // On the walk's first query of port 2, a disk is plugged on port 4 and a change fired.
  // `exchange` makes this happen once, and the hook then blocks until discovery reports that the
  // walk has stopped.
  topo.onPortQuery = [&](const std::string&, int port) {
    if (port == 2 && !plugged.exchange(true)) {
      topo.set("usb1", 4, TreeTopology::Disk("/dev/sg4"));
      source.fire();
      // Hold the walk until the watcher has cut it short.
      test::WaitFor([&] { return !discovery.refreshRunning(); });
    }
  };
  watcher.start();
  // The disk is attached during the second refresh; that refresh counts as
  // completed a moment later.
  ASSERT_TRUE(test::WaitFor(
      [&] { return PortRecords::Of(station, 0).Present.load() == 1 && worker.completed() >= 2; }));
  EXPECT_EQ(PortRecords::Of(station, 0).DevicePath, "/dev/sg4");
  EXPECT_GE(worker.completed(), 2u) << "the cut walk and the one that found the disk";
  watcher.stop();
}

// With `announce` false, start does no first refresh. With no change fired, three looks must pass
// with no request and no completed refresh.
TEST_F(WatcherTest, NoChangesNoRefreshes) {
  watcher.start(/*announce=*/false);
  // Three looks: any refresh they asked for would have been asked by now.
  ASSERT_TRUE(test::WaitFor([&] { return watcher.looks() >= 3; }));
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(worker.completed(), 0u);
  watcher.stop();
}

}  // namespace
}  // namespace kvx

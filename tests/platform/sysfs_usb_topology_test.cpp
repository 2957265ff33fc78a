#include "platform/linux/sysfs_usb_topology.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/udev_hotplug.h"
#include "support/fake_sysfs.h"

namespace kvx {
namespace {
namespace fs = std::filesystem;

using test::FakeSysfs;

TEST(SysfsUsbTopology, WalksNestedHubsAndTellsWhatIsConnected) {
  FakeSysfs sys;
  sys.device("usb1", "", 4, "09");
  sys.device("usb10", "", 2, "09");
  sys.device("usb2", "", 1, "09");
  sys.device("1-1", "usb1", 4, "09");          // external hub on root port 1
  sys.device("1-1.3", "1-1", 0);              // a disk with its sg node
  sys.sgNode(sys.interface("1-1.3", "1.0", "08", "50"), 6, "sg2");
  sys.device("1-1.4", "1-1", 0);              // a disk the kernel has not finished yet
  sys.interface("1-1.4", "1.0", "08", "50");
  sys.device("1-2", "usb1", 0);               // a boot-protocol mouse
  sys.interface("1-2", "1.0", "03", "02");
  sys.device("10-2", "usb10", 0);             // a keyboard
  sys.interface("10-2", "1.0", "03", "01");
  sys.device("2-1", "usb2", 0);  // a mouse told by its input handler
  fs::create_directories(sys.interface("2-1", "1.0", "03", "00") / "0003:046D:C077.0001" /
                         "input/input5/mouse0");

  SysfsUsbTopology topo(sys.bus(), "/dev");
  const auto roots = topo.rootHubs();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].bus, 1);
  EXPECT_EQ(roots[1].bus, 2);
  EXPECT_EQ(roots[2].bus, 10) << "bus numbers sort as numbers";
  EXPECT_EQ(roots[2].hubId, "usb10");

  EXPECT_EQ(topo.portCount("usb1"), 4);
  EXPECT_EQ(topo.portCount("1-1"), 4);
  EXPECT_EQ(topo.portCount("9-9"), -1);

  struct {
    std::string hub;
    int port;
    UsbAttachment kind;
    std::string path, hubId;
  } cases[] = {
      {"usb1", 1, UsbAttachment::Hub, "", "1-1"},
      {"1-1", 3, UsbAttachment::MassStorage, "/dev/sg2", ""},
      {"1-1", 4, UsbAttachment::MassStorage, "", ""},
      {"1-1", 1, UsbAttachment::Empty, "", ""},
      {"usb1", 2, UsbAttachment::Mouse, "", ""},
      {"usb1", 3, UsbAttachment::Empty, "", ""},
      {"usb10", 2, UsbAttachment::Other, "", ""},
      {"usb2", 1, UsbAttachment::Mouse, "", ""},
      {"1-1:1.0", 1, UsbAttachment::QueryFailed, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub + " port " + std::to_string(c.port));
    const UsbPortState s = topo.portState(c.hub, c.port);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.devicePath, c.path);
    EXPECT_EQ(s.hubId, c.hubId);
  }
}

TEST(SysfsUsbTopology, LinkSpeedsAndHostControllers) {
  FakeSysfs sys;
  // One xHCI controller with its USB 2 and USB 3 buses, and a second one.
  sys.rootHub("usb1", "0000:00:14.0", 2);
  sys.rootHub("usb2", "0000:00:14.0", 2);
  sys.rootHub("usb3", "0000:05:00.0", 1);
  sys.device("1-1", "usb1", 0);
  sys.sgNode(sys.interface("1-1", "1.0", "08", "50"), 1, "sg1");
  sys.device("1-2", "usb1", 0);
  sys.sgNode(sys.interface("1-2", "1.0", "08", "50"), 2, "sg2");
  sys.device("3-1", "usb3", 4, "09");  // a hub
  struct {
    std::string dev, speed;  // empty: no speed attribute
    int expected;
  } speeds[] = {{"1-1", "12", 12}, {"1-2", "480", 480}, {"3-1", "5000", 5000}};
  for (const auto& s : speeds) sys.attribute(s.dev, "speed", s.speed);

  SysfsUsbTopology topo(sys.bus(), "/dev");
  const auto roots = topo.rootHubs();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].controller, "0000:00:14.0");
  EXPECT_EQ(roots[1].controller, "0000:00:14.0");
  EXPECT_EQ(roots[2].controller, "0000:05:00.0");
  EXPECT_EQ(topo.portState("usb1", 1).speedMbps, 12);
  EXPECT_EQ(topo.portState("usb1", 1).devicePath, "/dev/sg1");
  EXPECT_EQ(topo.portState("usb1", 2).speedMbps, 480);
  EXPECT_EQ(topo.portState("usb3", 1).speedMbps, 5000);
  // Low speed reads as 1; a missing or odd attribute as unknown.
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, int>>{{"1.5", 1}, {"fast", 0}, {"", 0}}) {
    sys.attribute("1-2", "speed", text);
    EXPECT_EQ(topo.portState("usb1", 2).speedMbps, expected) << text;
  }
}

TEST(SysfsUsbTopology, ChildNamesFollowTheKernel) {
  SysfsUsbTopology topo("/nonexistent");
  EXPECT_EQ(topo.childName("usb1", 3), "1-3");
  EXPECT_EQ(topo.childName("usb12", 1), "12-1");
  EXPECT_EQ(topo.childName("1-3", 2), "1-3.2");
  EXPECT_EQ(topo.childName("1-3.2", 12), "1-3.2.12");
  EXPECT_EQ(topo.childName("1-3", 0), "");
  EXPECT_TRUE(topo.rootHubs().empty());
}

TEST(UdevHotplug, OnlyDiskAndSgArrivalsAndRemovalsCount) {
  struct {
    const char *subsystem, *devtype, *action;
    bool change;
  } cases[] = {
      {"block", "disk", "add", true},          {"block", "disk", "remove", true},
      {"block", "partition", "add", false},    {"scsi_generic", "", "add", true},
      {"scsi_generic", "", "remove", true},    {"block", "disk", "change", false},
      {"usb", "usb_device", "add", false},     {"scsi_generic", "", "bind", false},
  };
  for (auto c : cases)
    EXPECT_EQ(IsDiskChangeEvent(c.subsystem, c.devtype, c.action), c.change)
        << c.subsystem << " " << c.devtype << " " << c.action;
}

}  // namespace
}  // namespace kvx

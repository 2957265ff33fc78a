// Link and controller warnings on the simulator's USB tree: a disk on a
// USB 1.1 link, a host controller carrying more devices than the limit.
#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "engine/port_records.h"
#include "runtime/station_runtime.h"
#include "support/overloaded_profile.h"

namespace kvx {
namespace {

using test::TempDir;

class QuickSequence : public ProductionSequence {
 public:
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

// Bus 1 and bus 2 are the two halves of one controller; bus 3 is another.
// Controller A: a hub and three disks (4 devices), one disk at 12 Mbit/s.
// Controller B: one disk, by itself.
constexpr const char* kProfile = R"({"disks": [{}, {}, {}, {}],
  "usb": [
    {"bus": 1, "controller": "0000:00:14.0",
     "ports": [{"hub": [{"disk": 0}, {"disk": 1, "speed": 12}, "empty"]}]},
    {"bus": 2, "controller": "0000:00:14.0", "ports": [{"disk": 2}]},
    {"bus": 3, "controller": "0000:05:00.0", "ports": [{"disk": 3, "speed": 480}]}]})";

// `profile` empty: the short form of `disks` simulated disks.
std::unique_ptr<StationRuntime> Make(TempDir& dir, Operator& op,
                                     const std::string& profile = kProfile, int disks = 0) {
  RuntimeOptions o;
  o.home = dir.path();
  o.localeId = kLocaleEnglishUs;
  if (profile.empty()) {
    o.simDisks = disks;
  } else {
    test::WriteBytes(dir / "profile.json", profile);
    o.simProfile = dir / "profile.json";
  }
  o.makeSequence = [](ProductionEnvironment) { return std::make_unique<QuickSequence>(); };
  std::string error;
  auto rt = StationRuntime::Create(o, op, error);
  EXPECT_TRUE(rt) << error;
  return rt;
}

TEST(LinkWarnings, ASlowDiskAndAnOverloadedControllerAreNamedWithTheirSlots) {
  TempDir dir;
  FixedAnswerOperator op{true};
  auto rt = Make(dir, op);
  ASSERT_TRUE(rt);
  const std::string slow = LinkWarnings::kSlowLink;
  const std::string overloaded =
      "host controller 0000:00:14.0 carries 4 USB devices (limit 3); slots behind it: Port-1 "
      "Port-2 Port-3";
  // At each port behind it only the short mark: the rest is the controller's.
  const std::string marked = "host controller 0000:00:14.0 overloaded";

  struct Case {
    int limit;
    std::vector<std::string> controllers;
    std::string port[4];
  } cases[] = {
      // The default limit: only the slow link.
      {PortDiscovery::kDefaultControllerDeviceLimit, {}, {"", slow, "", ""}},
      // Exactly at the limit is no warning.
      {4, {}, {"", slow, "", ""}},
      {3, {overloaded}, {marked, slow + "; " + marked, marked, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    rt->discovery().setControllerDeviceLimit(c.limit);
    rt->refreshNow();
    const LinkWarnings found = rt->discovery().linkWarnings();
    EXPECT_EQ(found.controllers, c.controllers);
    // The same findings as data, for the window's own wording.
    EXPECT_EQ(found.slowLinks, std::set<int>{1});
    std::vector<ControllerLoad> overloaded;
    if (!c.controllers.empty()) overloaded.push_back({"0000:00:14.0", 4, 3, {0, 1, 2}});
    EXPECT_EQ(found.overloaded, overloaded);
    auto lock = rt->settingsLock();
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(PortRecords::Of(rt->station(), k).Present.load(), 1);
      EXPECT_EQ(PortRecords::Of(rt->station(), k).LinkWarning, c.port[k]);
    }
  }
}

// The short form (--sim N) spreads its disks over host controllers of 16
// disks on two 8-port hubs each, so that a 64-disk station, like a real one,
// warns of nothing; the first 16 disks keep the keys of a single bus.
TEST(LinkWarnings, NoShortFormOverloadsAControllerAtTheDefaultLimit) {
  struct Case {
    int disks;
    std::vector<std::pair<int, std::string>> keys;  // slot -> its port key
  } cases[] = {
      {1, {{0, "Port-1-1.1"}}},
      {16, {{0, "Port-1-1.1"}, {7, "Port-1-1.8"}, {8, "Port-1-2.1"}, {15, "Port-1-2.8"}}},
      {17, {{15, "Port-1-2.8"}, {16, "Port-2-1.1"}}},
      {64, {{16, "Port-2-1.1"}, {31, "Port-2-2.8"}, {32, "Port-3-1.1"}, {63, "Port-4-2.8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disks);
    TempDir dir;
    FixedAnswerOperator op{true};
    auto rt = Make(dir, op, "", c.disks);
    ASSERT_TRUE(rt);
    rt->refreshNow();
    const LinkWarnings found = rt->discovery().linkWarnings();
    EXPECT_EQ(found, LinkWarnings{});
    auto lock = rt->settingsLock();
    for (int k = 0; k < c.disks; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(PortRecords::Of(rt->station(), k).Present.load(), 1);
      EXPECT_EQ(PortRecords::Of(rt->station(), k).LinkWarning, "");
    }
    for (const auto& [slot, key] : c.keys)
      EXPECT_EQ(PortRecords::Of(rt->station(), slot).PortKey, key);
  }
}

// One controller over the limit beside a healthy one: the overloaded one's
// ports, and only they, carry a short mark naming it; its whole warning
// (the count, the limit, the slots) is given once, for the controller.
TEST(LinkWarnings, AnOverloadedControllerIsWarnedOnceAndMarksOnlyItsOwnPorts) {
  TempDir dir;
  FixedAnswerOperator op{true};
  auto rt = Make(dir, op, test::OverloadedControllerProfile());
  ASSERT_TRUE(rt);
  rt->refreshNow();
  const LinkWarnings found = rt->discovery().linkWarnings();
  std::vector<int> behind;
  std::string slots;
  for (int k = 0; k < test::kDisksOnOverloadedController; ++k)
    behind.push_back(k), slots += " Port-" + std::to_string(k + 1);
  EXPECT_EQ(found.overloaded, (std::vector<ControllerLoad>{{test::kOverloadedController,
                                                            test::kDevicesOnOverloadedController,
                                                            32, behind}}));
  EXPECT_EQ(found.controllers,
            std::vector<std::string>{
                "host controller 0000:00:14.0 carries 36 USB devices (limit 32); slots behind it:" +
                slots});
  EXPECT_TRUE(found.slowLinks.empty());
  auto lock = rt->settingsLock();
  for (int k = 0; k < test::kOverloadedProfileDisks; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(PortRecords::Of(rt->station(), k).Present.load(), 1);
    EXPECT_EQ(
        PortRecords::Of(rt->station(), k).LinkWarning,
        k < test::kDisksOnOverloadedController ? "host controller 0000:00:14.0 overloaded" : "");
    EXPECT_EQ(rt->discovery().portWarning(k), PortRecords::Of(rt->station(), k).LinkWarning);
  }
}

// The limit is a station setting: [Station] ControllerDeviceLimit in the ini.
// A value that is no count of devices is named and the default stays.
TEST(LinkWarnings, TheControllerLimitComesFromTheStationIni) {
  struct Case {
    const char* value;
    bool warned;     // the controller's warning (4 devices) shows
    bool rejected;   // the runtime names the bad value
  } cases[] = {{"3", true, false}, {"4", false, false}, {"0", false, true},
               {"three", false, true}, {"3x", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    test::WriteBytes(dir / kStationIniName,
                     std::string("[Station]\nControllerDeviceLimit=") + c.value + "\n");
    FixedAnswerOperator op{true};
    auto rt = Make(dir, op);
    ASSERT_TRUE(rt);
    rt->refreshNow();
    EXPECT_EQ(rt->discovery().linkWarnings().controllers.size(), c.warned ? 1u : 0u);
    bool named = false;
    for (const auto& w : rt->warnings()) named |= w.find("ControllerDeviceLimit") != std::string::npos;
    EXPECT_EQ(named, c.rejected);
  }
}

}  // namespace
}  // namespace kvx

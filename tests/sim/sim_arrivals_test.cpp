// A simulated shift: the profile's arrivals, the disk taken out after its job
// and a fresh one of the same description put into its socket, until the
// profile's count has arrived.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim_test_util.h"

namespace kvx::sim::test {
namespace {

TEST(SimArrivals, BadArrivalsAreRefusedWithTheirField) {
  const struct {
    const char* profile;
    const char* named;
  } cases[] = {
      {R"({"disks": [{}], "arrivals": 3})", "arrivals:"},
      {R"({"disks": [{}], "arrivals": {"count": 3}})", "arrivals.replug"},
      {R"({"disks": [{}], "arrivals": {"replug": false, "count": 3}})", "arrivals.replug"},
      {R"({"disks": [{}], "arrivals": {"replug": "yes", "count": 3}})", "arrivals.replug"},
      {R"({"disks": [{}], "arrivals": {"replug": true}})", "arrivals.count"},
      {R"({"disks": [{}], "arrivals": {"replug": true, "count": -1}})", "arrivals.count"},
      {R"({"disks": [{}], "arrivals": {"replug": true, "count": "many"}})", "arrivals.count"},
      {R"({"disks": [{}], "arrivals": {"replug": true, "count": 1000000001}})", "arrivals.count"},
      // Two disks are plugged at the start: they are the first two arrivals.
      {R"({"disks": [{}, {}], "arrivals": {"replug": true, "count": 1}})", "arrivals.count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    try {
      ParseProfile(c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // A generic disk and one not plugged at the start are no arrivals.
  const Profile p = ParseProfile(
      R"({"disks": [{}, {"kind": "generic"}, {"plugged": false}],
          "arrivals": {"replug": true, "count": 1}})");
  EXPECT_TRUE(p.arrivals.replug);
  EXPECT_EQ(p.arrivals.count, 1u);
}

TEST(SimArrivals, EachFreshDiskIsBlankAndTheCountEndsTheShift) {
  Profile p = OneDisk(SmallDisk());
  p.disks.push_back(SmallDisk());
  p.arrivals = {true, 4};
  Rig rig(std::move(p));
  const std::uint32_t E = rig.geo.sectorsPerPage;
  ASSERT_EQ(rig.erase(0, 5), 0);
  const auto written = Bytes(E * 512, 0x5A);
  ASSERT_EQ(rig.writePage(0, 5 * rig.geo.pagesPerBlock, E, written), 0);
  ASSERT_EQ(rig.readPage(0, 5 * rig.geo.pagesPerBlock, E), written);
  EXPECT_EQ(rig.sim->arrived(), 2u);
  EXPECT_FALSE(rig.sim->putInFresh(0)) << "disk 0 is still in its socket";

  rig.sim->takeOut(0);
  EXPECT_FALSE(rig.sim->plugged(0));
  ASSERT_TRUE(rig.sim->putInFresh(0));
  EXPECT_TRUE(rig.sim->plugged(0));
  EXPECT_EQ(rig.sim->arrived(), 3u);
  // The handle of the disk before answers for good that the device is gone.
  EXPECT_EQ(ReadControllerInfo(rig.ctx, rig.h), ENODEV);
  // A new disk: nothing of what was written on the one before.
  rig.h = rig.sim->open(Simulator::DevicePath(0));
  ASSERT_TRUE(IsOpen(rig.h));
  EXPECT_EQ(rig.sim->disk(0).commandCount(), 0u);
  EXPECT_EQ(rig.readPage(0, 5 * rig.geo.pagesPerBlock, E), Bytes(E * 512, 0xFF));

  rig.sim->takeOut(1);
  ASSERT_TRUE(rig.sim->putInFresh(1));  // the fourth and last arrival
  rig.sim->takeOut(0);
  EXPECT_FALSE(rig.sim->putInFresh(0)) << "the count is reached";
  EXPECT_FALSE(rig.sim->plugged(0));
  EXPECT_EQ(rig.sim->arrived(), 4u);
  EXPECT_FALSE(rig.sim->arrivalsDone()) << "disk 1 is still in its socket";
  rig.sim->takeOut(1);
  EXPECT_TRUE(rig.sim->arrivalsDone());
}

}  // namespace
}  // namespace kvx::sim::test

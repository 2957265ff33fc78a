#include "runtime/folder_copy_mode.h"

#include <gtest/gtest.h>

#include "platform/linux/mount_right.h"

namespace kvx {
namespace {

TEST(FolderCopyMode, SettingTextsAndTheWayEachGivesForADisk) {
  EXPECT_EQ(ParseFolderCopyMode(""), FolderCopyMode::Auto);
  EXPECT_EQ(ParseFolderCopyMode(" Auto "), FolderCopyMode::Auto);
  EXPECT_EQ(ParseFolderCopyMode("MOUNT"), FolderCopyMode::Mount);
  EXPECT_EQ(ParseFolderCopyMode("direct"), FolderCopyMode::Direct);
  EXPECT_FALSE(ParseFolderCopyMode("kernel"));

  using M = FolderCopyMode;
  using W = FolderCopyWay;
  struct Case {
    M mode;
    bool simulated, mayMount;
    W way;
  } const cases[] = {
      {M::Auto, false, true, W::KernelMount},     {M::Auto, false, false, W::ThroughDevice},
      {M::Auto, true, false, W::StandInFolder},   {M::Mount, false, false, W::KernelMount},
      {M::Mount, true, false, W::StandInFolder},  {M::Direct, false, true, W::ThroughDevice},
      {M::Direct, true, false, W::ThroughDevice},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseFolderCopyWay(c.mode, c.simulated, c.mayMount), c.way)
        << int(c.mode) << " " << c.simulated << " " << c.mayMount;
}

TEST(MountRight, EffectiveCapabilityBit21DecidesWhetherTheStationMayMount) {
  const std::string head =
      "Name:\tkvx-station\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n";
  EXPECT_TRUE(CapEffHasSysAdmin(head + "CapEff:\t000001ffffffffff\nCapBnd:\t0\n"));
  EXPECT_TRUE(CapEffHasSysAdmin(head + "CapEff:\t0000000000200000"));
  EXPECT_FALSE(CapEffHasSysAdmin(head + "CapEff:\t0000000000000000\n"));
  EXPECT_FALSE(CapEffHasSysAdmin(head + "CapEff:\t00000000001fffff\n"));  // bits 0..20 only
  EXPECT_FALSE(CapEffHasSysAdmin(head));
  EXPECT_FALSE(CapEffHasSysAdmin("CapEff:\tzz\n"));
}

}  // namespace
}  // namespace kvx

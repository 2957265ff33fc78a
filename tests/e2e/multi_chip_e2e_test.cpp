// Packages produced one by one on single-package disks, moved onto one
// two-package disk and combined there by the multi-chip high format.

#include <gtest/gtest.h>

#include "e2e/e2e_station.h"
#include "e2e/fat_check.h"
#include "e2e/rework.h"
#include "engine/port_records.h"
#include "flash/sysinfo_fields.h"
#include "sim/logical_map.h"
#include "sim/sim_unit.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using sim::DiskSpec;

constexpr std::uint32_t kBlocksPerChip = Rework::kBlocksPerChip;

TEST(MultiChipE2E, CombinedDiskCarriesTheUnionOfBothRecordings) {
  Rework w;
  const FORMATINFO& a = PortRecords::Of(w.s.station, Rework::kA);
  const FORMATINFO& b = PortRecords::Of(w.s.station, Rework::kB);
  ASSERT_EQ(a.LastResult, 0) << w.s.station.display(Rework::kA).snapshot().text;
  ASSERT_EQ(b.LastResult, 0) << w.s.station.display(Rework::kB).snapshot().text;
  // Every factory bad block is 32 bad pages; A also found its weak page.
  EXPECT_EQ(a.BadPages, 2u * 32 + 1);
  EXPECT_EQ(b.BadPages, 3u * 32);
  const std::uint32_t aSectors = a.DiskSectors, bSectors = b.DiskSectors;

  w.moveThePackages();
  const std::uint32_t dataBlockOfB = kBlocksPerChip + 150;
  const std::uint32_t erasesBefore = w.s.sim->eraseCount(Rework::kC, dataBlockOfB);
  w.combine();
  const FORMATINFO& c = PortRecords::Of(w.s.station, Rework::kC);
  ASSERT_EQ(c.LastResult, 0) << w.s.station.display(Rework::kC).snapshot().text;
  EXPECT_EQ(w.s.station.display(Rework::kC).snapshot().colour, BarColour::Blue);
  // What the recordings say, nothing rescanned: the five factory bad blocks,
  // and A's block 120 whole. That block lost one page, and its class (31 good
  // pages) had too few blocks to make a zone, so A's zone tables do not list
  // it; a block the recording does not list stays bad.
  EXPECT_EQ(c.BadPages, 6u * 32);
  EXPECT_GT(c.DiskSectors, std::max(aSectors, bSectors)) << "both packages hold data";
  EXPECT_EQ(GetLe16(c.SysInfo, sysinfo::kCombinedMark), sysinfo::kCombined);
  EXPECT_EQ(w.s.sim->eraseCount(Rework::kC, dataBlockOfB), erasesBefore + 2)
      << "erased with the whole disk, then again as a data block";
  for (std::uint32_t blk : {17u, 90u, kBlocksPerChip + 33, kBlocksPerChip + 200})
    EXPECT_EQ(w.s.sim->eraseCount(Rework::kC, blk), 0u) << "recorded bad block " << blk << " is left alone";

  const fs::path image = w.s.home / "combined.img";
  ASSERT_TRUE(w.s.sim->exportLogicalImage(Rework::kC, image.string()));
  EXPECT_NE(CheckFatVolume(image, w.s.home).find("KVXDISK"), std::string::npos);
}

TEST(MultiChipE2E, ASecondCombinationIsHandedToTheReformat) {
  Rework w;
  w.moveThePackages();
  w.combine();
  const FORMATINFO& c = PortRecords::Of(w.s.station, Rework::kC);
  ASSERT_EQ(c.LastResult, 0) << w.s.station.display(Rework::kC).snapshot().text;
  const std::uint32_t sectors = c.Zone0Sectors;
  const std::uint32_t dataBlock = 150;
  const std::uint32_t erasesBefore = w.s.sim->eraseCount(Rework::kC, dataBlock);

  w.s.station.config().setText(ConfigImage::kProductInfo, ConfigImage::kProductInfoWidth,
                               "Second pass     ");
  w.combine();
  ASSERT_EQ(c.LastResult, 0) << w.s.station.display(Rework::kC).snapshot().text;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.SysInfo[244]), 11), "Second pass")
      << "the re-format wrote the new settings";
  EXPECT_EQ(c.Zone0Sectors, sectors);
  EXPECT_EQ(w.s.sim->eraseCount(Rework::kC, dataBlock), erasesBefore)
      << "the re-format does not lay the data blocks out again";
  const fs::path image = w.s.home / "again.img";
  ASSERT_TRUE(w.s.sim->exportLogicalImage(Rework::kC, image.string()));
  CheckFatVolume(image, w.s.home);
}

TEST(MultiChipE2E, SolderingCheckNamesAMissingPackage) {
  struct Case {
    const char* name;
    bool secondPackageRecorded;
    BarColour colour;
  };
  for (const Case& k : {Case{"both packages recorded", true, BarColour::Blue},
                        Case{"package 1 blank", false, BarColour::Red}}) {
    SCOPED_TRACE(k.name);
    Rework w;
    w.s.sim->unplug(Rework::kA);
    w.s.sim->unplug(Rework::kB);
    ASSERT_TRUE(w.s.sim->transplantChip(Rework::kA, 0, Rework::kC, 0));
    if (k.secondPackageRecorded) {
      ASSERT_TRUE(w.s.sim->transplantChip(Rework::kB, 0, Rework::kC, 1));
    }
    w.s.sim->plug(Rework::kC);
    w.s.discovery.RefreshPorts();
    w.s.station.options().highChipCheck = true;
    w.combine();
    EXPECT_EQ(PortRecords::Of(w.s.station, Rework::kC).LastResult,
              k.secondPackageRecorded ? 0 : -1);
    EXPECT_EQ(w.s.station.display(Rework::kC).snapshot().colour, k.colour);
    EXPECT_EQ(PortRecords::Of(w.s.station, Rework::kC).FailureText.empty(), k.secondPackageRecorded)
        << "a suspect verdict is the job's failure reason";
    EXPECT_EQ(w.s.sim->eraseCount(Rework::kC, 150), 0u) << "the check writes nothing";
  }
}

// The combined disk keeps its bad-page bitmap as whole raw pages; the bytes
// past the last whole page are not stored and the controller reads them as
// good pages. Both packages carry program-fail pages, package 1's in its last
// blocks, whose records lie past the stored pages when the bitmap does not
// fill them exactly (300 blocks per chip: one page of 2,400 bytes stored;
// 200: none of 1,600). Every sector the controller maps onto those blocks is
// written through the produced disk and read back. 256 blocks per chip fill
// exactly one page: the same blocks, all their records stored.
class MultiChipUnstoredBitmap : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(MultiChipUnstoredBitmap, SectorsOnTheLastBlocksReadBackAsWritten) {
  const std::uint32_t B = GetParam(), P = 32, E = 4, R = P / 8, pageBytes = E * 512;
  const std::uint32_t kDamaged = 24;  // blocks with one bad page, per package
  sim::DiskSpec a = ControllerDisk(), b = ControllerDisk(), c = ControllerDisk(2);
  for (sim::DiskSpec* d : {&a, &b, &c}) d->geometry.blocksPerChip = B;
  for (std::uint32_t k = 0; k < kDamaged; ++k) {
    const sim::ProgramFailPage inA{100 + 3 * k, (7 * k) % 31}, inB{B - 1 - 3 * k, (5 * k + 3) % 31};
    a.defects.programFailPages.push_back(inA);
    b.defects.programFailPages.push_back(inB);
    c.defects.programFailPages.push_back(inA);
    c.defects.programFailPages.push_back({B + inB.block, inB.page});
  }
  SimStation s(SimOf({a, b, c}));
  DemoSettings(s.station.config(), B, P, E);
  s.sim->unplug(Rework::kC);
  s.produce();
  for (int single : {Rework::kA, Rework::kB}) {
    const FORMATINFO& rec = PortRecords::Of(s.station, single);
    ASSERT_EQ(rec.LastResult, 0) << s.station.display(single).snapshot().text;
    ASSERT_EQ(rec.BadPages, kDamaged) << "the scan found every bad page";
  }
  MovePackages(s, Rework::kA, Rework::kB, Rework::kC);
  s.station.options().scanLevelIndex = Rework::kMpcsLevel;
  s.station.StartAll();
  s.station.WaitForIdle();
  ASSERT_EQ(PortRecords::Of(s.station, Rework::kC).LastResult, 0)
      << s.station.display(Rework::kC).snapshot().text;

  // The blocks under test: those whose records lie past the stored pages;
  // when every record is stored, package 1's damaged last blocks.
  const std::uint32_t blocks = 2 * B, stored = blocks * R / pageBytes * pageBytes;
  auto underTest = [&](std::uint32_t block) {
    return stored < blocks * R ? (block + 1) * R > stored : block >= blocks - 3 * kDamaged;
  };
  std::string why;
  const auto map = s.sim->disk(Rework::kC).withUnit([&](sim::SimUnit& u) {
    return sim::LogicalMap::Read(dynamic_cast<sim::ControllerUnit&>(u).nand(), &why);
  });
  ASSERT_TRUE(map) << why;
  std::vector<std::uint32_t> lbas;
  for (std::uint64_t lba = 0; lba < map->sectors(); ++lba)
    if (underTest(map->locate(lba).portPage / P)) lbas.push_back(std::uint32_t(lba));
  ASSERT_GT(lbas.size(), 1000u) << "the blocks under test hold data";

  CommandContext ctx;
  ctx.transport = s.sim.get();
  const DeviceHandle h = s.sim->open(Simulator::DevicePath(Rework::kC));
  ASSERT_NE(h, kInvalidHandle);
  auto sectorOf = [](std::uint32_t lba) {
    std::vector<std::uint8_t> d(512);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(lba * 13 + i * 7 + (i >> 8));
    return d;
  };
  for (std::uint32_t lba : lbas) ASSERT_EQ(DiskWrite(ctx, h, lba, 512, sectorOf(lba), 0, 5), 0);
  std::uint32_t wrong = 0;
  std::vector<std::uint8_t> back(512);
  for (std::uint32_t lba : lbas) {
    ASSERT_EQ(DiskRead(ctx, h, lba, 512, back, 0, 5), 0);
    if (back == sectorOf(lba)) continue;
    if (++wrong <= 5) {
      const sim::PhysicalSector at = map->locate(lba);
      ADD_FAILURE() << "lba " << lba << " on block " << at.portPage / P << " page " << at.portPage % P
                    << " read back wrong";
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << lbas.size() << " sectors";
  s.sim->close(h);
}

INSTANTIATE_TEST_SUITE_P(BlocksPerChip, MultiChipUnstoredBitmap, ::testing::Values(300u, 200u, 256u),
                         [](const auto& info) { return "B" + std::to_string(info.param); });

}  // namespace
}  // namespace kvx::e2e

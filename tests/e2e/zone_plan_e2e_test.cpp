// Zone plans on simulated disks: fixed sizes that do not fit are capped and
// every zone's file system lies inside its own place and passes fsck.fat; a
// plan that cannot fit at all ends the job red before anything is erased.

#include <gtest/gtest.h>

#include <vector>

#include "config/settings_form.h"
#include "e2e/e2e_station.h"
#include "e2e/fat_check.h"
#include "engine/port_records.h"
#include "flash/sysinfo_fields.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

sim::DiskSpec DiskOf(std::uint32_t blocks, std::uint32_t pages, std::uint32_t sectors) {
  sim::DiskSpec d;
  d.geometry = {1, blocks, pages, sectors};
  d.ids[0] = {kSimFlashId, 0};
  return d;
}

struct ZoneSettings {
  std::uint16_t bars[3] = {0, 0, 0};
  std::uint32_t fixMb[2] = {0, 0};
};

void Apply(ConfigImage& cfg, const ZoneSettings& z) {
  const ZoneSplit split = ZoneSplitLayout(z.bars[0], z.bars[1], z.bars[2]);
  cfg.setU8(ConfigImage::kActiveZoneCount, std::uint8_t(split.activeZoneCount));
  cfg.setU16(ConfigImage::kZone0BarWidth, z.bars[0]);
  cfg.setU16(ConfigImage::kZone1BarWidth, z.bars[1]);
  cfg.setU16(ConfigImage::kZone2BarWidth, z.bars[2]);
  cfg.setU32(ConfigImage::kZone0FixSectors, z.fixMb[0] << 11);
  cfg.setU32(ConfigImage::kZone1FixSectors, z.fixMb[1] << 11);
}

std::uint32_t Le32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

std::vector<std::uint32_t> EraseCounts(Simulator& sim, std::uint32_t blocks) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t b = 0; b < blocks; ++b) counts.push_back(sim.eraseCount(0, b));
  return counts;
}

// Productions that end with result 0: each zone's partition, as its MBR
// gives it, ends inside the zone's place (the place of a capped zone is the
// share the system information gives it), and fsck.fat passes it.
TEST(ZonePlanE2E, CappedAndSharedZonesLieInsideTheirPlaces) {
  struct Case {
    const char* name;
    std::uint32_t blocks, pages, sectors;
    ZoneSettings zones;
    int zoneCount;
    bool zone0Capped, zone1Capped;
  };
  const Case cases[] = {
      {"a 2 GiB zone 0 on a 7.5 MiB disk", 128, 32, 4, {{0, 0, 0}, {2048, 0}}, 1, true, false},
      {"zone 1's 100 MiB after zone 0's share",
       300,
       128,
       8,
       {{23, 20, 0}, {0, 100}},
       2,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimStation s(SimOf({DiskOf(c.blocks, c.pages, c.sectors)}));
    DemoSettings(s.station.config(), c.blocks, c.pages, c.sectors);
    Apply(s.station.config(), c.zones);
    s.produce();
    const FORMATINFO& rec = PortRecords::Of(s.station, 0);
    ASSERT_EQ(rec.LastResult, 0) << s.station.display(0).snapshot().text;
    // The places as the final system information on the flash gives them.
    const auto info = ReadSystemInformation(*s.sim, 0, 0);
    ASSERT_EQ(info.size(), 512u);
    EXPECT_EQ((info[325] & 4) != 0, c.zone0Capped);
    EXPECT_EQ((info[326] & 4) != 0, c.zone1Capped);
    const std::uint32_t firsts[2] = {0, GetBe32(info, 285)};
    const std::uint32_t places[2] = {
        GetBe32(info, c.zone0Capped ? 301 : 297),
        c.zone1Capped ? GetBe32(info, 305) : GetBe32(info, 301)};
    EXPECT_EQ(firsts[1], rec.Zone0Sectors);
    const fs::path image = s.home / "disk.img";
    ASSERT_TRUE(s.sim->exportLogicalImage(0, image.string()));
    const auto bytes = ReadFile(image);
    for (int z = 0; z < c.zoneCount; ++z) {
      SCOPED_TRACE(z);
      const std::size_t at = std::size_t(firsts[z]) * 512;
      ASSERT_LE(at + 512, bytes.size());
      const std::vector<std::uint8_t> mbr(bytes.begin() + std::ptrdiff_t(at),
                                          bytes.begin() + std::ptrdiff_t(at + 512));
      const std::uint64_t end = std::uint64_t{Le32At(mbr, 454)} + Le32At(mbr, 458);
      EXPECT_LT(end, places[z]) << "the volume ends inside its place";
      EXPECT_LE(std::uint64_t{firsts[z]} + places[z], bytes.size() / 512) << "inside the disk";
      CheckFatVolume(image, s.home, firsts[z]);
    }
  }
}

// The FAT sizes the system information records are those of the layout the
// sizing rules define: zone 0 of this disk gets 8 reserved sectors, its data
// starts on a 4 KiB boundary and byte 317 says 169.
TEST(ZonePlanE2E, RecordedFatSizeFollowsTheDefinedLayout) {
  SimStation s(SimOf({DiskOf(300, 128, 8)}));
  DemoSettings(s.station.config(), 300, 128, 8);
  Apply(s.station.config(), {{22, 176, 0}, {0, 0}});
  s.produce();
  const FORMATINFO& rec = PortRecords::Of(s.station, 0);
  ASSERT_EQ(rec.LastResult, 0) << s.station.display(0).snapshot().text;
  ASSERT_EQ(rec.Zone0Sectors, 32927u) << "the zone size the layout below was worked out for";
  const auto info = ReadSystemInformation(*s.sim, 0, 0);
  ASSERT_EQ(info.size(), 512u);
  EXPECT_EQ(GetBe16(info, 317), 169u);
  const fs::path image = s.home / "disk.img";
  ASSERT_TRUE(s.sim->exportLogicalImage(0, image.string()));
  const auto bytes = ReadFile(image);
  ASSERT_GE(bytes.size(), 33u * 512);
  EXPECT_EQ(bytes[32 * 512 + 14] | bytes[32 * 512 + 15] << 8, 8) << "reserved sectors";
  CheckFatVolume(image, s.home, 0);
  CheckFatVolume(image, s.home, rec.Zone0Sectors);
}

// A plan that cannot fit ends the job red with the zone, its size and the
// room, and the job erases nothing beyond what the bad-block scan itself
// erases: on a fresh disk through the scan, and on a produced disk through
// the re-format and the multi-chip level (which erase nothing at all before
// the high format).
TEST(ZonePlanE2E, APlanThatCannotFitEndsRedBeforeTheFirstErase) {
  const std::uint32_t blocks = 256;
  SimStation s(SimOf({ControllerDisk()}));
  // Two zones, zone 0 fixed to 64 MiB on the 16 MiB disk: capped to the
  // whole disk, nothing is left for zone 1.
  const ZoneSettings impossible{{100, 101, 0}, {64, 0}};
  const char* const noRoom = ", there is room for 0";
  // Zone 1's share (1 in 1000) is a few sectors, too few for any FAT volume.
  const ZoneSettings tinyZone1{{1000, 2, 0}, {0, 0}};
  const char* const tooSmall = ": zone too small for a FAT volume";

  // The scan alone, as the reference of what a scan erases.
  s.station.options().onlyScan = true;
  s.produce();
  ASSERT_EQ(PortRecords::Of(s.station, 0).LastResult, 0);
  auto counts = EraseCounts(*s.sim, blocks);
  s.station.options().onlyScan = false;
  const auto scanOnly = counts;

  auto expectRefused = [&](const char* what, const char* why) {
    SCOPED_TRACE(what);
    const FORMATINFO& rec = PortRecords::Of(s.station, 0);
    EXPECT_EQ(rec.LastResult, -1);
    EXPECT_EQ(s.station.display(0).snapshot().colour, BarColour::Red);
    EXPECT_EQ(rec.FailureText.rfind("Zone 1 does not fit: it asks ", 0), 0u) << rec.FailureText;
    EXPECT_NE(rec.FailureText.find(why), std::string::npos) << rec.FailureText;
  };

  // Fresh productions with plans that cannot fit: only their scans erased.
  for (const auto& [plan, why] : {std::pair{impossible, noRoom}, std::pair{tinyZone1, tooSmall}}) {
    Apply(s.station.config(), plan);
    s.station.StartAll();
    s.station.WaitForIdle();
    expectRefused("fresh disk", why);
    const auto after = EraseCounts(*s.sim, blocks);
    for (std::uint32_t b = 0; b < blocks; ++b)
      ASSERT_EQ(after[b] - counts[b], scanOnly[b]) << "block " << b;
    counts = after;
  }

  // A good production, then the same plan on the produced disk.
  Apply(s.station.config(), {{0, 0, 0}, {0, 0}});
  s.station.StartAll();
  s.station.WaitForIdle();
  ASSERT_EQ(PortRecords::Of(s.station, 0).LastResult, 0) << s.station.display(0).snapshot().text;
  const auto produced = EraseCounts(*s.sim, blocks);
  const auto sysInfo = ReadSystemInformation(*s.sim, 0, 0);
  Apply(s.station.config(), impossible);
  for (int level : {2, 3}) {  // "High Format" (re-format), "Mpcs_High_Format"
    s.station.options().scanLevelIndex = level;
    s.station.StartAll();
    s.station.WaitForIdle();
    expectRefused(level == 2 ? "re-format" : "multi-chip level", noRoom);
    EXPECT_EQ(EraseCounts(*s.sim, blocks), produced) << "nothing erased";
    EXPECT_EQ(ReadSystemInformation(*s.sim, 0, 0), sysInfo) << "the system area is untouched";
  }
}

}  // namespace
}  // namespace kvx::e2e

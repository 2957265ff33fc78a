/*
 * Tests BuildSysInfo, which fills a FORMATINFO record's SysInfo bytes and zone fields from its
 * Settings, FlashType geometry and FixedSectors. The fixture sets up a one-zone flash with 4
 * sectors per page, 64 pages per block and 4096 blocks, and fills in the identity strings. Each
 * test changes a few fields, calls build and reads values back by offset through GetBe32/GetBe16.
 * Some tests recompute the expected values with ComputeZoneSizes and FileSystemPlaces, so the
 * built sector must agree with those helpers.
 */
#include "engine/sysinfo.h"

#include <gtest/gtest.h>

#include "core/config_image.h"
#include "fat/fat_volume.h"
#include "fat/zone_plan.h"
#include "flash/sysinfo_fields.h"

namespace kvx {
namespace {

using C = ConfigImage;

class SysInfoTest : public ::testing::Test {
 protected:
  SysInfoTest() {
    rec.FlashType[53] = 4;    // SectorPerPage
    rec.FlashType[49] = 64;   // PagePerBlock
    rec.FlashType[40] = 0x00, rec.FlashType[41] = 0x10;  // 4096 blocks
    rec.Settings[C::kActiveZoneCount] = 1;
    rec.ZoneCount = 1;
    text(C::kVendorCode, "0x1B");
    text(C::kProductCode, "0x1234");
    text(C::kVendorInfo, "KVX     ");
    text(C::kProductInfo, "Flash Disk      ");
  }
  // Zeroes six bytes first, so a shorter code such as "0x" leaves nothing of the previous one
  // behind; longer strings such as the 8-byte vendor info are copied whole.
  void text(std::size_t at, const std::string& t) {
    std::fill(rec.Settings.begin() + std::ptrdiff_t(at), rec.Settings.begin() + std::ptrdiff_t(at) + 6, 0);
    std::copy(t.begin(), t.end(), rec.Settings.begin() + std::ptrdiff_t(at));
  }
  // Stores the value low byte first: 131072 (0x20000) becomes 00 00 02 00.
  void u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) rec.Settings[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
  // Each call rebuilds the same rec, so a test can change one input and build again to compare the
  // results.
  void build(SysInfoForm form = {}, int port = 0) { BuildSysInfo(rec, port, in, form); }
  FORMATINFO rec;
  SysInfoInputs in;
};

// The expected size fits this derivation: 805 minus 2 reserved sectors is 803, rounded down to 800
// and made odd gives 799.
TEST_F(SysInfoTest, OneZoneOfOddSize) {
  rec.FixedSectors = 805;
  build();
  EXPECT_EQ(rec.ReservedSectors, 2u);
  EXPECT_EQ(rec.Zone0Sectors, 799u);
  EXPECT_EQ(GetBe32(rec.SysInfo, 297), 799u);
  EXPECT_EQ(rec.SysInfo[272], 0);
  EXPECT_EQ(GetBe32(rec.SysInfo, 309), 2u);
  EXPECT_TRUE(sysinfo::HasSignature(rec.SysInfo));
  // The test stores the checksum itself before checking that it holds.
  sysinfo::StoreChecksum(rec.SysInfo);
  EXPECT_TRUE(sysinfo::ChecksumHolds(rec.SysInfo));
}

// A zone-0 fixed size of 131072 is larger than the 100000-sector disk. The size is kept as 131071,
// bit 4 of byte 325 flags the overflow, and the capacity share is cut to 99998.
TEST_F(SysInfoTest, FixedZoneLargerThanTheDisk) {
  rec.FixedSectors = 100000;
  u32(C::kZone0FixSectors, 16384 * 8);
  build();
  EXPECT_EQ(GetBe32(rec.SysInfo, 297), 16384u * 8 - 1) << "the fixed size stays (made odd)";
  EXPECT_TRUE(rec.SysInfo[325] & 4);
  EXPECT_EQ(rec.ZoneOverflow, 1);
  EXPECT_EQ(GetBe32(rec.SysInfo, 301), 100000u - 2) << "the capacity share of zone 0";
  // The FAT size recorded is that of the volume the writer builds over the
  // capped size, and the writer finds that size from the built sector.
  EXPECT_EQ(GetBe16(rec.SysInfo, 317), fat::FatMetadataSectors(100000 - 2));
  // FileSystemPlaces gives the size each zone's file system is built over; for an overflowing zone
  // 0 that is its capacity share.
  const auto places = FileSystemPlaces(rec.SysInfo[325], rec.SysInfo[326],
                                       {rec.Zone0Sectors, rec.Zone1Sectors, rec.Zone2Sectors},
                                       rec.Zone0CapSectors, rec.Zone1CapSectors);
  EXPECT_EQ(places[0], 100000u - 2);
}

// Zone 1 is fixed at 100 << 11 = 204800 sectors, more than the room the 23/42 share of zone 0
// leaves it.
TEST_F(SysInfoTest, FixedZone1LargerThanItsRoom) {
  rec.FixedSectors = 300000;
  rec.Settings[C::kActiveZoneCount] = 2;
  u32(C::kZone1FixSectors, 100u << 11);
  in.shares = {23.0f / 42.0f, 19.0f / 42.0f, 0.0f};
  build();
  const ZoneSizes z = ComputeZoneSizes(rec.Settings, rec.FixedSectors, in.shares);
  ASSERT_TRUE(z.zone1Overflow);
  EXPECT_TRUE(rec.SysInfo[326] & 4);
  EXPECT_EQ(GetBe32(rec.SysInfo, 297), z.sectors[0]);
  EXPECT_EQ(GetBe32(rec.SysInfo, 285), z.sectors[0]) << "zone 1 starts where zone 0 ends";
  EXPECT_EQ(GetBe32(rec.SysInfo, 305), z.zone1Cap) << "the capacity share of zone 1";
  EXPECT_EQ(rec.Zone1CapSectors, z.zone1Cap);
  EXPECT_LE(std::int64_t{z.zone1Cap}, z.rem1) << "inside the room zone 0 left";
  EXPECT_EQ(GetBe16(rec.SysInfo, 317), fat::FatMetadataSectors(z.sectors[0]));
  EXPECT_EQ(GetBe16(rec.SysInfo, 319), fat::FatMetadataSectors(z.zone1Cap));
  const auto places = FileSystemPlaces(rec.SysInfo[325], rec.SysInfo[326],
                                       {rec.Zone0Sectors, rec.Zone1Sectors, rec.Zone2Sectors},
                                       rec.Zone0CapSectors, rec.Zone1CapSectors);
  EXPECT_EQ(places, z.places());
  // Zone 0 does not overflow here, so its place is its own size.
  EXPECT_EQ(places[0], rec.Zone0Sectors) << "zone 0 is built over its place, not its share";
}

// In the temporary form, zone 0 takes all 5000 sectors with none reserved, protection is dropped
// and byte 272 stays 0 even though three zones are active.
TEST_F(SysInfoTest, TemporaryFormIsOneRemovableZone) {
  rec.FixedSectors = 5000;
  rec.Settings[C::kZone0WriteProtect] = 1;
  rec.Settings[C::kZone0ReadProtect] = 1;
  rec.Settings[C::kActiveZoneCount] = 3;
  rec.Settings[C::kZone0DiskType] = 0x85;
  build({.temporary = true});
  const auto& s = rec.SysInfo;
  EXPECT_EQ(GetBe32(s, 297), 5000u);
  EXPECT_EQ(GetBe32(s, 301), 5000u);
  EXPECT_EQ(GetBe32(s, 305), 5000u);
  EXPECT_EQ(s[325] & 3, 0) << "no protection";
  EXPECT_EQ(s[272], 0);
  EXPECT_EQ(s[275], 0xFF);
  EXPECT_EQ(s[281], 0x80);
}

TEST_F(SysInfoTest, IdentityStrings) {
  struct {
    const char* code;
    std::uint16_t id;
  } codes[] = {{"0x1B", 27}, {"0xG1", 0xFFFF}, {"0x", 0}, {"ABCD", 0xABCD}};
  for (auto c : codes) {
    text(C::kVendorCode, c.code);
    build();
    EXPECT_EQ(rec.SysInfo[12 + 8] | rec.SysInfo[12 + 9] << 8, c.id) << c.code;
    EXPECT_EQ(rec.SysInfo[48 + 8] | rec.SysInfo[48 + 9] << 8, c.id) << c.code;
  }
  EXPECT_EQ(rec.SysInfo[12 + 2], 0x00);
  EXPECT_EQ(rec.SysInfo[12 + 3], 0x02);
  EXPECT_EQ(rec.SysInfo[48 + 2], 0x10);
  EXPECT_EQ(rec.SysInfo[48 + 3], 0x01);
  EXPECT_EQ(rec.SysInfo[122], 'K');
  EXPECT_EQ(rec.SysInfo[123], 0);
  EXPECT_EQ(rec.SysInfo[156], 0x22);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec.SysInfo[236]), 8), "KVX     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec.SysInfo[260])), "2.80");

  // In Auto mode (0) byte 224 becomes PortCharacter(port): digits, then letters, so 12 gives 'C'
  // and 35 gives 'Z'.
  rec.SerialText = "2009030809050307";
  rec.Settings[C::kSerialMode] = 0;
  build({}, 12);
  EXPECT_EQ(rec.SysInfo[224], 'C') << "port 12 in Auto mode";
  EXPECT_EQ(rec.SysInfo[222], '0');
  EXPECT_EQ(PortCharacter(3), '3');
  EXPECT_EQ(PortCharacter(35), 'Z');
  rec.Settings[C::kSerialMode] = 1;
  build({}, 12);
  EXPECT_EQ(rec.SysInfo[224], '7') << "Fix mode keeps the text";
}

TEST_F(SysInfoTest, LargePageWithEightSectors) {
  rec.FlashType[53] = 8;
  rec.LargePage = 1;
  rec.FixedSectors = 100000;
  build();
  const auto& s = rec.SysInfo;
  EXPECT_EQ(s[357], 8);
  EXPECT_TRUE(s[337] & 2);
  EXPECT_FALSE(s[336] & 2);
  EXPECT_TRUE(s[336] & 0x40) << "final form";
  EXPECT_EQ(s[345], 8);
  build({.temporary = true});
  EXPECT_FALSE(rec.SysInfo[336] & 0x40);

  // With large pages and 4 sectors per page, pages are paired. 64 pages × 4 sectors = 256 sectors
  // per block, the same as 32 pairs × 8.
  rec.FlashType[53] = 4;
  build();
  EXPECT_EQ(rec.SectorsPerPageX, 8) << "page pairs: E = 2 x S";
  EXPECT_EQ(rec.SysInfo[345], 8);
  EXPECT_EQ(GetBe16(rec.SysInfo, 343), 256u);
}

// 100002 minus 2 reserved sectors is 100000; half of that is 50000, made odd gives 49999. Offsets
// 285, 289 and 293 hold each zone's running end sector.
TEST_F(SysInfoTest, ThreeZonesByShare) {
  rec.FixedSectors = 100002;
  rec.Settings[C::kActiveZoneCount] = 3;
  rec.Settings[C::kZone1DiskType] = 0x80;
  rec.Settings[C::kZone2Hide] = 1;
  in.shares = {0.5f, 0.25f, 0.25f};
  build();
  EXPECT_EQ(rec.Zone0Sectors, 49999u) << "half of 100000, a multiple of 8, made odd";
  EXPECT_EQ(rec.Zone1Sectors % 2, 1u);
  EXPECT_EQ(GetBe32(rec.SysInfo, 285), rec.Zone0Sectors);
  EXPECT_EQ(GetBe32(rec.SysInfo, 289), rec.Zone0Sectors + rec.Zone1Sectors);
  EXPECT_EQ(GetBe32(rec.SysInfo, 293), rec.Zone0Sectors + rec.Zone1Sectors + rec.Zone2Sectors);
  EXPECT_LE(rec.Zone0Sectors + rec.Zone1Sectors + rec.Zone2Sectors + rec.ReservedSectors, 100002u);
  EXPECT_EQ(rec.SysInfo[272], 1) << "three zones, one hidden";
}

}  // namespace
}  // namespace kvx

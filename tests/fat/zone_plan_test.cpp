#include "fat/zone_plan.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/config_image.h"
#include "fat/fat_volume.h"

namespace kvx {
namespace {

using C = ConfigImage;

struct Plan {
  std::uint32_t fixed = 0;
  std::uint32_t fix0 = 0, fix1 = 0, content0 = 0, privateSectors = 0;
  std::array<float, 3> shares{1.0f, 0.0f, 0.0f};
  int zones = 1;
  bool cdrom = false;
  std::optional<std::uint64_t> isoSectors;
};

std::array<std::uint8_t, C::kHeaderSize> SettingsOf(const Plan& p) {
  std::array<std::uint8_t, C::kHeaderSize> s{};
  auto u32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  u32(C::kZone0FixSectors, p.fix0);
  u32(C::kZone1FixSectors, p.fix1);
  u32(C::kZone0ContentSectors, p.content0);
  u32(C::kPrivateZoneSectors, p.privateSectors);
  s[C::kActiveZoneCount] = std::uint8_t(p.zones);
  if (p.cdrom) s[C::kZone0DiskType] = 0x85;
  return s;
}

std::string ProblemOf(const Plan& p) {
  return ZonePlanProblem(SettingsOf(p), {p.fixed, p.shares, p.zones, p.isoSectors});
}

// Every zone with a place lies inside the room in front of the private zone,
// before the next zone, and its FAT volume (MBR area, partition and the
// sector after it) inside its place.
void ExpectPlacesInside(const Plan& p) {
  const ZoneSizes z = ComputeZoneSizes(SettingsOf(p), p.fixed, p.shares);
  const auto firsts = z.firsts();
  const auto places = z.places();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (places[i] == 0) continue;
    EXPECT_LE(std::int64_t(firsts[i]) + places[i], z.base);
    for (std::size_t k = i + 1; k < 3; ++k) {
      if (places[k] != 0) {
        EXPECT_LE(firsts[i] + places[i], firsts[k]);
      }
    }
    if (i == 0 && p.cdrom) continue;
    fat::TFAT v(fat::FatVolumeSettings{places[i], fat::kNoBoot, {}, {}});
    ASSERT_EQ(v.Build(), fat::FatError::kNone);
    EXPECT_LE(std::uint64_t{fat::kPartitionStart} + v.layout().partitionSectors + 1, places[i]);
  }
}

TEST(ZonePlan, CappedZonesAreBuiltInsideTheirPlaces) {
  // 128 x 32 x 4 simulated disk: a 1 GiB fixed zone 0 on 15360 sectors is
  // capped to its share of the disk.
  Plan big;
  big.fixed = 15360;
  big.fix0 = 2048u << 11;
  EXPECT_EQ(ProblemOf(big), "");
  ZoneSizes z = ComputeZoneSizes(SettingsOf(big), big.fixed, big.shares);
  EXPECT_TRUE(z.zone0Overflow);
  EXPECT_EQ(z.sectors[0], (2048u << 11) - 1) << "the fixed size stays recorded";
  EXPECT_EQ(z.places()[0], 15358u) << "the volume gets the share of the disk";
  ExpectPlacesInside(big);

  // Zone 1's fixed size does not fit behind zone 0: zone 0 keeps exactly its
  // recorded place (not its share before the cut to 8n - 1), zone 1 gets the
  // share the system information gives it.
  Plan two;
  two.fixed = 300000;
  two.fix1 = 100u << 11;
  two.zones = 2;
  two.shares = {23.0f / 42.0f, 19.0f / 42.0f, 0.0f};
  EXPECT_EQ(ProblemOf(two), "");
  z = ComputeZoneSizes(SettingsOf(two), two.fixed, two.shares);
  EXPECT_TRUE(z.zone1Overflow);
  EXPECT_GT(z.zone0Cap, z.sectors[0]);
  EXPECT_EQ(z.places()[0], z.sectors[0]);
  EXPECT_EQ(z.places()[1], z.zone1Cap);
  EXPECT_EQ(z.zone1Cap, std::uint32_t(double(z.rem1) * double(19.0f / 42.0f)))
      << "the share of what zone 0 left";
  ExpectPlacesInside(two);
}

TEST(ZonePlan, PlansThatCannotFitNameTheZoneItsSizeAndTheRoom) {
  struct Case {
    const char* name;
    Plan plan;
    const char* problem;
  };
  Plan privateTooLarge;
  privateTooLarge.fixed = 15360;
  privateTooLarge.privateSectors = 20000;
  Plan zone0TakesAll;  // zone 1 is shown but nothing is left for it
  zone0TakesAll.fixed = 300000;
  zone0TakesAll.fix0 = 299998;
  zone0TakesAll.zones = 2;
  zone0TakesAll.shares = {0.5f, 0.5f, 0.0f};
  Plan zone0Overflows = zone0TakesAll;
  zone0Overflows.fix0 = 400000;
  Plan tinyZone2;
  tinyZone2.fixed = 300000;
  tinyZone2.zones = 3;
  tinyZone2.shares = {0.5f, 0.4999f, 0.0001f};
  Plan isoTooLarge;
  isoTooLarge.fixed = 300000;
  isoTooLarge.cdrom = true;
  isoTooLarge.content0 = 5000;
  isoTooLarge.isoSectors = 6000;
  const Case cases[] = {
      {"private zone larger than the disk", privateTooLarge,
       "The private zone does not fit: it asks 20002 sectors with its record, there is room for "
       "15360"},
      {"a fixed zone 0 leaves nothing for zone 1", zone0TakesAll,
       "Zone 1 does not fit: it asks 149999 sectors, there is room for 0"},
      {"a capped zone 0 leaves nothing for zone 1", zone0Overflows,
       "Zone 1 does not fit: it asks 149999 sectors, there is room for 0"},
      {"zone 2 too small for a FAT volume", tinyZone2,
       "Zone 2 does not fit: it asks 29 sectors, there is room for 29: zone too small for a FAT "
       "volume"},
      {"CD-ROM image larger than zone 0", isoTooLarge,
       "Zone 0 does not fit: it asks 6000 sectors, there is room for 4999 (the CD-ROM image)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemOf(c.plan), c.problem);
  }
}

// Over a grid of disks, fixed sizes, shares and zone counts, every plan that
// is not refused keeps every zone inside its place.
TEST(ZonePlan, EveryAcceptedPlanKeepsItsZonesInside) {
  const std::array<float, 3> shareSets[] = {{1.0f, 0.0f, 0.0f},
                                            {0.5f, 0.5f, 0.0f},
                                            {23.0f / 42.0f, 19.0f / 42.0f, 0.0f},
                                            {0.2f, 0.3f, 0.5f},
                                            {0.001f, 0.5f, 0.499f}};
  int accepted = 0, refused = 0;
  for (std::uint32_t fixed : {0u, 100u, 15360u, 307200u, 4194400u}) {
    for (std::uint32_t fix0 : {0u, 1000u, fixed / 2, fixed, 2 * fixed + 8}) {
      for (std::uint32_t fix1 : {0u, 5000u, fixed}) {
        for (const auto& shares : shareSets) {
          for (int zones = 1; zones <= 3; ++zones) {
            Plan p;
            p.fixed = fixed;
            p.fix0 = fix0;
            p.fix1 = fix1;
            p.shares = shares;
            p.zones = zones;
            SCOPED_TRACE(std::to_string(fixed) + " " + std::to_string(fix0) + " " +
                         std::to_string(fix1) + " zones " + std::to_string(zones));
            if (!ProblemOf(p).empty()) {
              ++refused;
              continue;
            }
            ++accepted;
            ExpectPlacesInside(p);
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace kvx

/*
 * Splits the disk's FixedSectors into up to three zones ahead of the private zone, and checks that
 * the split can be built. ComputeZoneSizes reads the sizes from the settings snapshot and takes
 * each zone in turn from a running remainder, recording what each asked for and any fixed size
 * that did not fit. ZonePlanProblem runs it, then tests every zone's place against the room and
 * builds a FAT volume over each non-CD-ROM place. FileSystemPlaces gives the same places from
 * values already recorded in a job.
 */
#include "fat/zone_plan.h"

#include <algorithm>

#include "core/byte_order.h"
#include "core/config_image.h"
#include "core/sysinfo_layout.h"
#include "fat/fat_volume.h"
#include "fat/private_zone_record.h"

namespace kvx {
namespace {

using C = ConfigImage;

// Truncates toward zero: 1000 sectors at share 0.25 gives 250, and no sectors or a share of zero
// or less gives 0.
std::uint32_t Share(std::int64_t sectors, float share) {
  if (sectors <= 0 || share <= 0) return 0;
  return std::uint32_t(double(sectors) * double(share));
}

std::string DoesNotFit(int zone, std::uint64_t asked, std::int64_t room,
                       const std::string& why = {}) {
  return "Zone " + std::to_string(zone) + " does not fit: it asks " + std::to_string(asked) +
         " sectors, there is room for " + std::to_string(std::max<std::int64_t>(room, 0)) + why;
}

}  // namespace

ZoneSizes ComputeZoneSizes(std::span<const std::uint8_t> settings, std::uint32_t fixedSectors,
                           const std::array<float, 3>& shares) {
  ZoneSizes z;
  z.reservedSectors = GetLe32(settings, C::kPrivateZoneSectors) + private_record::kSectors;
  std::int64_t rem = std::int64_t(fixedSectors) - z.reservedSectors;
  const std::int64_t base = rem;
  z.base = base;

  // Zone 0: its fixed size (kept even when it does not fit, with the flag),
  // its content size, or its share; cut to what is left when it fits, then
  // to one less than a multiple of 8.
  const std::uint32_t fix0 = GetLe32(settings, C::kZone0FixSectors);
  const std::uint32_t content0 = GetLe32(settings, C::kZone0ContentSectors);
  std::int64_t zone0 = 0;
  z.asked[0] = fix0 > 0 ? fix0 : content0 != 0 ? content0 : Share(base, shares[0]);
  if (rem <= 0) {
    zone0 = 0;
    z.zone0Cap = 0;
  } else if (fix0 > 0) {
    // Here rem still equals base; an overflowing fixed size stays whole in zone0 and is not cut
    // below, so the record keeps what was asked.
    if (fix0 > base) {
      z.zone0Overflow = true;
      z.zone0Cap = Share(base, shares[0]);
    } else {
      z.zone0Cap = fix0;
    }
    zone0 = fix0;
  } else if (content0 != 0) {
    zone0 = z.zone0Cap = content0;
  } else {
    zone0 = z.zone0Cap = Share(base, shares[0]);
  }
  if (zone0 > rem && !z.zone0Overflow) zone0 = rem;
  rem -= zone0;
  // With 1005 sectors for zone 0, rem drops by 1005, zone 0 becomes 1000 and then 999, and rem
  // drops by one more; a nonzero size is always even after the mask, so zone 0 ends as 8n - 1, and
  // under 8 becomes 0.
  zone0 &= ~std::int64_t(7);
  if (zone0 != 0 && zone0 % 2 == 0) {
    zone0 -= 1;
    if (rem > 0) rem -= 1;
  }
  z.sectors[0] = std::uint32_t(zone0);

  // Zone 1: its fixed size (kept with the flag when it does not fit), or its
  // share; made odd.
  z.rem1 = rem;
  const std::uint32_t fix1 = GetLe32(settings, C::kZone1FixSectors);
  std::int64_t zone1 = 0;
  // With a fixed zone 0, zone 1 takes the combined share of zones 0 and 1 from what zone 0 left;
  // otherwise, its own share of the whole room.
  const std::uint32_t share1 =
      fix0 > 0 ? Share(rem, shares[0] + shares[1]) : Share(base, shares[1]);
  z.asked[1] = fix1 > 0 ? fix1 : Share(base, shares[1]);
  if (rem <= 0) {
    zone1 = 0;
  } else if (fix1 > 0) {
    if (fix1 > z.rem1) {
      z.zone1Overflow = true;
      z.zone1Cap = Share(z.rem1, shares[1]);
    } else {
      z.zone1Cap = fix1;
    }
    zone1 = fix1;
  } else {
    zone1 = share1;
  }
  // After either overflow the fixed size is kept as asked; max stops a negative remainder from
  // giving a negative size.
  if (!z.zone0Overflow && !z.zone1Overflow && zone1 > rem) zone1 = std::max<std::int64_t>(rem, 0);
  if (zone1 != 0 && zone1 % 2 == 0) {
    zone1 -= 1;
    if (rem > 0) rem -= 1;
  }
  z.sectors[1] = std::uint32_t(zone1);

  // Zone 2: its share of what is left, made odd.
  rem -= zone1;
  z.asked[2] = Share(base, shares[2]);
  // Nothing follows zone 2, so making it odd takes nothing more from the remainder.
  std::int64_t zone2 = rem <= 0 ? 0 : Share(base, shares[2]);
  if (zone2 > rem) zone2 = std::max<std::int64_t>(rem, 0);
  if (zone2 != 0 && zone2 % 2 == 0) zone2 -= 1;
  z.sectors[2] = std::uint32_t(zone2);
  return z;
}

std::array<std::uint32_t, 3> FileSystemPlaces(std::uint8_t zone0Flags, std::uint8_t zone1Flags,
                                              const std::array<std::uint32_t, 3>& recorded,
                                              std::uint32_t zone0Cap, std::uint32_t zone1Cap) {
  std::array<std::uint32_t, 3> places = recorded;
  // The kDidNotFit bit swaps a zone's recorded size for its cap, matching ZoneSizes::places.
  if (zone0Flags & sysinfo::kDidNotFit) places[0] = zone0Cap;
  if (zone1Flags & sysinfo::kDidNotFit) places[1] = zone1Cap;
  return places;
}

std::string ZonePlanProblem(std::span<const std::uint8_t> settings, const ZonePlanInputs& in) {
  const ZoneSizes z = ComputeZoneSizes(settings, in.fixedSectors, in.shares);
  if (z.base <= 0)
    return "The private zone does not fit: it asks " + std::to_string(z.reservedSectors) +
           " sectors with its record, there is room for " + std::to_string(in.fixedSectors);
  const auto firsts = z.firsts();
  const auto places = z.places();
  const bool cdrom0 = settings[C::kZone0DiskType] == kDiskCdrom;
  // A count outside 1..3 is clamped, so zone 0 always counts as visible.
  const int visible = std::clamp(in.activeZoneCount, 1, 3);
  for (int i = 0; i < 3; ++i) {
    const auto zi = std::size_t(i);
    const std::uint32_t place = places[zi];
    // The zones lie one after the other in front of the private zone.
    const std::int64_t room = z.base - std::int64_t(firsts[zi]);
    if (place == 0) {
      // A zone the host is meant to see, with nothing left for it.
      if (i < visible) return DoesNotFit(i, z.asked[zi], 0);
      continue;
    }
    if (std::int64_t(place) > room) return DoesNotFit(i, place, room);
    if (i == 0 && cdrom0) {
      // A CD-ROM zone 0 gets no FAT volume, and its image is checked only when its size is known.
      if (in.isoSectors && *in.isoSectors > place)
        return DoesNotFit(0, *in.isoSectors, place, " (the CD-ROM image)");
      continue;
    }
    // The boot type from the settings applies only to zone 0; building the volume gives its real
    // sector count, which may exceed the place.
    fat::TFAT volume(
        fat::FatVolumeSettings{place, i == 0 ? settings[C::kBootType] : fat::kNoBoot, {}, {}});
    if (const fat::FatError e = volume.Build(); e != fat::FatError::kNone)
      return DoesNotFit(i, z.asked[zi], place, std::string(": ") + fat::FatErrorText(e));
    if (volume.imageSectors() > place) return DoesNotFit(i, volume.imageSectors(), place);
  }
  return {};
}

}  // namespace kvx

#pragma once
// The zone plan of a job: how the disk's FixedSectors are split into up to
// three zones and the private zone behind them, as the system information
// records it, where each zone lies, and how many sectors each zone's file
// system may take. BuildSysInfo records these sizes; the file-system writer
// builds the volumes over them; the high format and the re-format check the
// whole plan before they erase anything.
//
// A fixed zone size that does not fit is kept in the system information
// with its "did not fit" flag (byte 325 or 326, bit 2), and the zone gets
// the capacity share the system information gives it instead (301 for zone
// 0, 305 for zone 1). That capped size is the zone's place: its file system
// is built over exactly that many sectors and never reaches the next zone or
// past the disk.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvx {

struct ZoneSizes {
  std::uint32_t reservedSectors = 0;                  // private zone + its 2-sector record
  std::int64_t base = 0;                              // FixedSectors - reservedSectors
  std::int64_t rem1 = 0;                              // what zone 0 left (zone 1's room)
  std::array<std::uint32_t, 3> sectors{};             // Zone0Sectors .. Zone2Sectors as recorded
  // Zone0CapSectors: the fixed size when it fits, else base x share0 (the
  // value 301 carries then); for a zone 0 without a fixed size, its size
  // before the cut to 8n - 1.
  std::uint32_t zone0Cap = 0;
  // Zone1CapSectors: the fixed size when it fits, else rem1 x share1, the
  // value 305 carries then (the share of what zone 0 left; the share of the
  // whole disk could reach past the disk). 0 without a fixed size.
  std::uint32_t zone1Cap = 0;
  bool zone0Overflow = false, zone1Overflow = false;  // fixed size did not fit
  // What each zone asked for before anything was cut (for messages): its
  // fixed size, zone 0's content size, or its share of the whole room.
  std::array<std::uint64_t, 3> asked{};

  bool overflow() const { return zone0Overflow || zone1Overflow; }
  // First sector of each zone (offsets 285 and 289 for zones 1 and 2).
  std::array<std::uint32_t, 3> firsts() const { return {0, sectors[0], sectors[0] + sectors[1]}; }
  // Sectors each zone's file system may take: the capped size of a zone
  // whose fixed size did not fit, else its recorded size.
  std::array<std::uint32_t, 3> places() const {
    return {zone0Overflow ? zone0Cap : sectors[0], zone1Overflow ? zone1Cap : sectors[1],
            sectors[2]};
  }
};

// The zone sizes from the job's settings snapshot, its FixedSectors and the
// zone shares, by the rules the system information is built with.
ZoneSizes ComputeZoneSizes(std::span<const std::uint8_t> settings, std::uint32_t fixedSectors,
                           const std::array<float, 3>& shares);

// The same places from a job record: the flags are bytes 325 and 326 of its
// system information (bit 2: the fixed size did not fit; the temporary and
// the final form both carry it), `recorded` Zone0Sectors .. Zone2Sectors,
// and the capped sizes Zone0CapSectors and Zone1CapSectors.
std::array<std::uint32_t, 3> FileSystemPlaces(std::uint8_t zone0Flags, std::uint8_t zone1Flags,
                                              const std::array<std::uint32_t, 3>& recorded,
                                              std::uint32_t zone0Cap, std::uint32_t zone1Cap);

struct ZonePlanInputs {
  std::uint32_t fixedSectors = 0;
  std::array<float, 3> shares{1.0f, 0.0f, 0.0f};
  int activeZoneCount = 1;  // zones the host is meant to see, 1..3
  // Sectors of the CD-ROM image of a CD-ROM zone 0 (nothing: not known here;
  // the writer reports a file it cannot read).
  std::optional<std::uint64_t> isoSectors;
};

// Empty when the whole plan fits; else the reason, naming the zone, the
// sectors it asks and the room there is. Checked: the private zone fits the
// disk; every zone the host sees has room; every zone's FAT volume (or
// CD-ROM image) can be built inside its place; no place reaches past the
// disk or into the next zone.
std::string ZonePlanProblem(std::span<const std::uint8_t> settings, const ZonePlanInputs& in);

}  // namespace kvx

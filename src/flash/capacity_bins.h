#pragma once
// Capacity classes ("BIN-") of produced disks: which row of the bin table a
// disk's size falls in, and the size it may offer.

#include <array>
#include <cstdint>

namespace kvx {

// One row of the bin table, in MiB (stored as 32-bit floats).
struct BinRow {
  float from = 0;  // lowest capacity of the class, inclusive
  float to = 0;    // capacity limit, exclusive
  float declared = 0;  // a larger disk offers only this much; 0 = no cap
};
inline constexpr int kBinRows = 15;

struct BinResult {
  int binNo = 0;                  // 1-based row, 0 = no row matched
  std::uint32_t fixedSectors = 0;  // what the zones may use
};

// Sorts a disk into the first matching row. All 15 rows take part: the
// settings page shows and stores 15 rows, and a row the operator filled in
// but the station silently ignored would be a surprise. A matching row whose
// declared size is 0 caps nothing (it would make the disk a 0 MB product).
BinResult ClassifyCapacity(std::uint32_t diskSectors, const std::array<BinRow, kBinRows>& rows);

}  // namespace kvx

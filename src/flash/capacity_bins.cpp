/*
 * Finds the first bin whose range holds the disk's size in units of 2048 sectors, and cuts
 * FixedSectors to that bin's declared size when the disk is larger.
 */
#include "flash/capacity_bins.h"

namespace kvx {

BinResult ClassifyCapacity(std::uint32_t diskSectors, const std::array<BinRow, kBinRows>& rows) {
  BinResult r;
  r.fixedSectors = diskSectors;
  // Divides before converting: 4,100,000 sectors gives 2001, and a matching bin declaring 2000
  // then gives 4,096,000 sectors.
  const float size = float(diskSectors / 2048);
  for (int n = 0; n < kBinRows; ++n) {
    const BinRow& row = rows[std::size_t(n)];
    if (!(size >= row.from && size < row.to)) continue;
    r.binNo = n + 1;
    if (row.declared > 0 && size > row.declared)
      r.fixedSectors = std::uint32_t(double(row.declared) * 2048.0);
    break;
  }
  return r;
}

}  // namespace kvx

/*
 * Checks a job's geometry against the limits the engine's structures are sized for and returns the
 * first rule that fails as text, or an empty string when all pass.
 */
#include "core/flash_geometry.h"

namespace kvx {

std::string GeometryProblem(const FlashGeometry& g, bool forScan) {
  if (g.chipCount == 0) return "no flash chip";
  if (g.blockPerChip == 0) return "zero blocks per chip";
  // The product is taken in 64 bits so it cannot wrap below the limit: 4 chips of 8192 blocks give
  // exactly 32768 and pass, while 4 chips of 8193 blocks fail.
  if (std::uint64_t(g.chipCount) * g.blockPerChip > kMaxTotalBlocks)
    return "more than " + std::to_string(kMaxTotalBlocks) + " blocks";
  if (g.pagePerBlock == 0 || g.pagePerBlock % 8 != 0)
    return "pages per block must be a non-zero multiple of 8";
  // For a scan the limit is 255, so together with the multiple-of-8 rule the largest accepted
  // value is 248. Other jobs accept up to 256.
  if (g.pagePerBlock > (forScan ? kScanMaxPagePerBlock : kMaxPagePerBlock))
    return "too many pages per block (" + std::to_string(g.pagePerBlock) + ")";
  if (g.sectorPerPage < 1 || g.sectorPerPage > kMaxSectorPerPage)
    return "sectors per page must be 1..8";
  // An effective count of 0 skips this check. A non-zero count must lie between S and 8.
  if (g.sectorsPerPageX != 0 &&
      (g.sectorsPerPageX > kMaxSectorPerPage || g.sectorsPerPageX < g.sectorPerPage))
    return "effective sectors per page must be S..8";
  return {};
}

}  // namespace kvx

/*
 * Chooses where one attempt's system area, table blocks and zones go, writes that choice into the
 * bookkeeping and returns a summary. PlanLayout builds zones, then picks a chip-0 system block
 * from the block lists and assigns its pages. It then takes table blocks from the highest list
 * that holds enough of them, rebuilds the zones on what remains and classifies the capacity. Each
 * picked block is removed from its list, so a plan changes bk, and every failure empties the
 * zones. The raw-bitmap helpers size and clean the multi-chip copy of the bad-page bitmap.
 */
#include "flash/layout_plan.h"

#include <algorithm>
#include <cstring>

namespace kvx {
namespace {

// Allowed first-page addresses of the system block and the probe step that
// goes with them; the re-format and the recorded-information reader search
// exactly these positions.
struct Alignment {
  bool ok;
  std::uint32_t step;
};
constexpr std::uint32_t kLastSystemPage = 0x7BFFF;

// r is a page address. For example, 0x4100 lies in the second range and (0x4100 - 0x4000) % 64 =
// 0, so it is allowed with probe step 64. Addresses past the last range are refused.
Alignment SystemBlockAlignment(std::uint32_t r) {
  struct Range {
    std::uint32_t from, to, step;
  };
  static constexpr Range kRanges[] = {{0x0, 0x4000, 32},
                                      {0x4000, 0xC000, 64},
                                      {0xC000, 0x1C000, 128},
                                      {0x1C000, 0x3C000, 256},
                                      {0x3C000, 0x7C000, 512}};
  for (const auto& range : kRanges)
    if (r >= range.from && r < range.to) return {(r - range.from) % range.step == 0, range.step};
  return {false, 0};
}

bool Good(std::span<const std::uint8_t> bitmap, std::uint32_t block, std::uint32_t P,
          std::uint32_t page) {
  return !PageBad(bitmap, block * P + page);
}

}  // namespace

std::string LayoutProblemText(LayoutStatus s) {
  switch (s) {
    case LayoutStatus::Planned:
      return {};
    case LayoutStatus::NoSystemBlock:
      return "No block can hold the system area";
    case LayoutStatus::CodeTooLarge:
      return "The firmware needs more than 9 pages in the system block";
    case LayoutStatus::TooManyTableBlocks:
      return "The zone tables need more than 10 table blocks";
    case LayoutStatus::NoTableBlocks:
      return "Not enough good blocks for the zone tables";
  }
  return {};
}

std::uint32_t RawBitmapPages(const FlashGeometry& g) {
  const std::uint32_t E = g.sectorsPerPageX ? g.sectorsPerPageX : g.sectorPerPage;
  // Rounds down to whole pages; 4096 blocks x 256 pages / 8 / 512 / 4 gives 64 pages.
  return std::uint32_t(std::uint64_t(g.totalBlocks()) * g.pagePerBlock / 8 / 512 / E);
}

std::uint32_t RetireBlocksPastRawBitmap(std::span<std::uint8_t> bitmap, const FlashGeometry& g) {
  const std::uint32_t E = g.sectorsPerPageX ? g.sectorsPerPageX : g.sectorPerPage;
  const std::size_t R = g.pagePerBlock / 8;
  // stored is the number of bytes those pages hold, and end is limited by both the bitmap size and
  // the flash size.
  const std::size_t stored = std::size_t(RawBitmapPages(g)) * E * 512;
  const std::size_t end = std::min(bitmap.size(), std::size_t(g.totalBlocks()) * R);
  if (R == 0 || stored >= end) return 0;
  std::uint32_t retired = 0;
  // From the block whose record the stored pages end in.
  for (std::size_t b = stored / R; b * R + R <= end; ++b) {
    const auto record = bitmap.subspan(b * R, R);
    // Only bytes past the stored part are checked. With R = 32 and 1000 stored bytes, block 31
    // starts at byte 992, so its bytes 8 to 31 are examined.
    const auto unstored = record.subspan(stored > b * R ? stored - b * R : 0);
    const bool damaged = std::any_of(unstored.begin(), unstored.end(), [](std::uint8_t v) { return v != 0; });
    // A record that is already all 0xFF belongs to a retired block and is not counted again.
    const bool whole = std::all_of(record.begin(), record.end(), [](std::uint8_t v) { return v == 0xFF; });
    if (!damaged || whole) continue;
    std::fill(record.begin(), record.end(), std::uint8_t(0xFF));
    ++retired;
  }
  return retired;
}

LayoutPlan PlanLayout(FlashBookkeeping& bk, std::span<const std::uint8_t> bitmap,
                      const LayoutInputs& in) {
  const FlashGeometry& g = in.geometry;
  const std::uint32_t P = g.pagePerBlock;
  const std::uint32_t S = g.sectorPerPage;
  LayoutPlan plan;
  auto fail = [&](LayoutStatus s) {
    ClearZones(bk);
    plan.status = s;
    return plan;
  };

  BuildZones(bk, bitmap, g);
  // Pages per code copy round up, so 10 sectors at 4 sectors per page give 3.
  plan.codePageCount = (std::uint32_t(in.codeLength) + S - 1) / S;
  const std::uint32_t codePages = plan.codePageCount * in.codeCount;
  if (codePages > kMaxCodePages) return fail(LayoutStatus::CodeTooLarge);
  // Three more pages are needed for system information, zone information and the table bitmap.
  const std::uint32_t needed = codePages + 3;
  bk.SysBlock = 0;
  bk.SysInfoPage = bk.ZoneInfoPage = bk.TableBitmapPage = 0;
  bk.CodePages.fill(0);
  bk.CodePageCount = std::uint8_t(plan.codePageCount);

  // System block: on chip 0, at an allowed position, with a usable page pair
  // and enough good pages from there on.
  bool found = false;
  // Lists are tried from index P-1 down to `needed`. Within a list, only blocks on chip 0 are
  // taken, and the list is left at the first page address past kLastSystemPage.
  for (int j = int(P) - 1; j >= int(needed) && !found; --j) {
    auto& list = bk.BlockLists[std::size_t(j)];
    for (std::size_t i = 0; i < list.length() && !found; ++i) {
      const std::uint32_t b = list[i];
      if (b >= g.blockPerChip) continue;
      const std::uint32_t r = b * P;
      if (r > kLastSystemPage) break;
      const Alignment al = SystemBlockAlignment(r);
      if (!al.ok) continue;
      // Start pages are probed every `step` pages. One page of the pair a, a+1 must be good, and
      // at least `needed` pages from a onward must be good.
      for (std::uint32_t a = 0; a + 1 < P; a += al.step) {
        if (!Good(bitmap, b, P, a) && !Good(bitmap, b, P, a + 1)) continue;
        std::uint32_t goodFromA = 0;
        for (std::uint32_t p = a; p < P; ++p) goodFromA += Good(bitmap, b, P, p);
        if (goodFromA < needed) continue;
        // System information goes on the first good page of the pair, and each later item goes on
        // the next good page.
        std::uint32_t p = Good(bitmap, b, P, a) ? a : a + 1;
        auto nextGood = [&](std::uint32_t from) {
          for (std::uint32_t q = from; q < P; ++q)
            if (Good(bitmap, b, P, q)) return q;
          return P;
        };
        bk.SysInfoPage = std::uint8_t(p);
        p = nextGood(p + 1);
        bk.ZoneInfoPage = std::uint8_t(p);
        p = nextGood(p + 1);
        bk.TableBitmapPage = std::uint8_t(p);
        std::uint32_t recorded = 0;
        for (p = nextGood(p + 1); p < P && recorded < kMaxCodePages && recorded <= codePages;
             p = nextGood(p + 1))
          bk.CodePages[recorded++] = std::uint8_t(p);
        bk.SysBlock = std::uint16_t(b);
        // Removing the block from its list keeps it out of the table blocks and the zones.
        list.removeAt(i);
        found = true;
        break;
      }
    }
  }
  if (!found) return fail(LayoutStatus::NoSystemBlock);

  // Table blocks: the fewest blocks of the best list that can hold every page.
  plan.tablePages = std::uint32_t(bk.ZoneTables.length()) +
                    (in.multiChipMode ? RawBitmapPages(g) : std::uint32_t(bk.BlockBitmapPages.length()));
  bool reserved = false;
  for (int o = int(P) - 1; o >= 0 && !reserved; --o) {
    auto& list = bk.BlockLists[std::size_t(o)];
    // List o is treated as giving o + 1 pages per block, so 70 table pages from list 31 need (70 +
    // 31) / 32 = 3 blocks. Lists that are too short are skipped; the first long enough list
    // decides, and needing more than 10 blocks fails.
    const std::uint32_t u = (plan.tablePages + std::uint32_t(o)) / std::uint32_t(o + 1);
    if (list.length() < u) continue;
    if (u > kMaxTableBlocks) return fail(LayoutStatus::TooManyTableBlocks);
    bk.TableBlockClass = std::uint8_t(o);
    bk.TableBlocks.fill(0);
    // Unused rows stay all 0xFF, and each chosen block's row is copied from its bad-page row in
    // the bitmap.
    bk.TableBitmap.fill(0xFF);
    const std::size_t R = P / 8;
    for (std::uint32_t e = 0; e < u; ++e) {
      bk.TableBlocks[e] = list[0];
      std::memcpy(bk.TableBitmap.data() + e * R, bitmap.data() + std::size_t(list[0]) * R, R);
      list.removeAt(0);
    }
    plan.tableBlocksReserved = u;
    reserved = true;
  }
  if (!reserved) return fail(LayoutStatus::NoTableBlocks);

  // This second build runs after the system and table blocks were removed, and it sets the disk
  // size that is classified.
  plan.zones = BuildZones(bk, bitmap, g);
  plan.bin = ClassifyCapacity(plan.zones.diskSectors, in.bins);
  plan.status = LayoutStatus::Planned;
  return plan;
}

std::uint32_t TableBlocksToWrite(const FlashBookkeeping& bk, const LayoutInputs& in) {
  const std::uint32_t pages =
      std::uint32_t(bk.ZoneTables.length()) +
      (in.multiChipMode ? RawBitmapPages(in.geometry) : std::uint32_t(bk.BlockBitmapPages.length()));
  // Uses the same rounding as the reservation; class 31 with 70 pages gives 3.
  return (pages + bk.TableBlockClass) / (bk.TableBlockClass + 1u);
}

}  // namespace kvx

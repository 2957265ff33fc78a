/*
 * Builds the logical view of a simulated disk from what its flash holds. FindSystemInformation
 * searches chip 0 for the system information sector, which names the system block, its zone-info
 * and table-bitmap pages, and the table blocks. LogicalMap::Read then gathers the good pages of
 * the table blocks in order: first the zone tables, then the bad-page records. From these it
 * builds zones whose data blocks each give their first `good` good pages. Any inconsistency ends
 * the read with nullopt and a reason. locate() turns a logical sector into chip, page and sector
 * by way of the zone, the block and its bad-page bitmap.
 */
#include "sim/logical_map.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/byte_order.h"

namespace kvx::sim {
namespace {

// Sweeps of the search: first position, step.
struct Sweep {
  std::uint32_t first, step;
};
// Each sweep tries 512 positions and starts where the one before ended, with double the step. 0 +
// 512 * 32 = 16384, and 16384 + 512 * 64 = 49152.
constexpr Sweep kSweeps[] = {{0, 32}, {16384, 64}, {49152, 128}, {114688, 256}, {245760, 512}};
constexpr std::uint32_t kPositionsPerSweep = 512;
constexpr std::uint32_t kZoneTableEntries = 256;
constexpr std::uint32_t kMaxTableBlocks = 10;

// Always false. The callers use `Fail(...), std::nullopt` to store the reason and still return
// nullopt.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// Reads pages out of the flash, one data copy (without spare bytes).
class PageReader {
 public:
  explicit PageReader(const SimNand& nand) : nand_(nand), raw_(nand.geometry().rawPageBytes()) {}
  // Data bytes (E x 512) of page `page` of port-wide block `block`.
  std::vector<std::uint8_t> data(std::uint32_t block, std::uint32_t page) {
    const Geometry& g = nand_.geometry();
    // Splits a port-wide block into its chip and the page address within that chip.
    nand_.readPage(block / g.blocksPerChip, (block % g.blocksPerChip) * g.pagesPerBlock + page,
                   raw_);
    std::vector<std::uint8_t> out(g.sectorsPerPage * kDataBytes);
    for (std::uint32_t s = 0; s < g.sectorsPerPage; ++s)
      std::memcpy(&out[s * kDataBytes], &raw_[s * kRawBytes], kDataBytes);
    return out;
  }

 private:
  const SimNand& nand_;
  std::vector<std::uint8_t> raw_;
};

// Bits run from the low bit of each byte. In the bad-page records and the table bitmap, a set bit
// marks a bad page.
bool BitSet(const std::uint8_t* bits, std::uint32_t i) { return bits[i / 8] >> (i % 8) & 1; }

}  // namespace

bool HasSysInfoSignature(const std::uint8_t* s) {
  static constexpr std::uint8_t kSig[8] = {0x5C, 0xC5, 0x5C, 0xC5, 0x5C, 0x5C, 0x5C, 0x5C};
  return std::memcmp(s, kSig, 8) == 0;
}

// XOR of the 128 little-endian words of the sector, leaving out word 2 (bytes 8 to 11), where the
// checksum itself is stored.
std::uint32_t SysInfoChecksum(const std::uint8_t* s) {
  std::uint32_t x = 0;
  for (int i = 0; i < 128; ++i)
    if (i != 2) x ^= GetLe32(s + 4 * i);
  return x;
}

std::optional<FoundSysInfo> FindSystemInformation(const SimNand& nand) {
  const Geometry& g = nand.geometry();
  std::vector<std::uint8_t> raw(g.rawPageBytes());
  const std::uint32_t chipPages = g.pagesPerChip();
  for (const Sweep& sw : kSweeps) {
    for (std::uint32_t k = 0; k < kPositionsPerSweep; ++k) {
      const std::uint64_t base = sw.first + std::uint64_t(k) * sw.step;
      // Positions only grow, so once one lies past the chip no later sweep can find anything.
      if (base >= chipPages) return std::nullopt;  // later sweeps start further out
      // Each position is tried together with the page after it.
      for (std::uint64_t p = base; p < base + 2 && p < chipPages; ++p) {
        nand.readPage(0, std::uint32_t(p), raw);
        if (!HasSysInfoSignature(raw.data())) continue;
        if (GetLe32(raw.data() + 8) != SysInfoChecksum(raw.data())) continue;
        return FoundSysInfo{std::uint32_t(p), {raw.begin(), raw.begin() + kDataBytes}};
      }
    }
  }
  return std::nullopt;
}

std::optional<LogicalMap> LogicalMap::Read(const SimNand& nand, std::string* why) {
  const Geometry& g = nand.geometry();
  auto found = FindSystemInformation(nand);
  if (!found) return Fail(why, "no system information"), std::nullopt;
  const std::uint8_t* si = found->sector.data();
  // R is the size of one block's bad-page record, one bit per page: 256 pages per block give 32
  // bytes.
  const std::uint32_t P = g.pagesPerBlock, E = g.sectorsPerPage, R = P / 8;
  // The recorded geometry must match the flash. Only the low 16 bits of blocks per chip are
  // compared.
  if (GetBe16(si + 341) != P || si[345] != E || GetBe16(si + 339) != (g.blocksPerChip & 0xFFFF))
    return Fail(why, "recorded geometry differs from the flash"), std::nullopt;
  const std::uint32_t S = si[346];
  if (S == 0 || S > E) return Fail(why, "sectors per page out of range"), std::nullopt;
  const std::uint32_t sysBlock = GetBe16(si + 394);
  const std::uint32_t zoneInfoPage = si[397], bitmapPage = si[398];
  if (sysBlock >= g.blocksPerChip || zoneInfoPage >= P || bitmapPage >= P)
    return Fail(why, "system block or its pages out of range"), std::nullopt;
  // The zone count is stored minus one. The zone-info page holds n block counts and then n
  // good-page classes, so 2n bytes must fit in one page.
  const std::uint32_t n = std::uint32_t(si[412]) + 1;
  if (2 * n > E * kDataBytes) return Fail(why, "zone count out of range"), std::nullopt;

  std::vector<std::uint32_t> tables;
  // The list ends after 10 entries, at 0xFFFF, or at a 0 after the first; the first entry may be
  // 0.
  for (std::uint32_t i = 0; i < kMaxTableBlocks; ++i) {
    const std::uint32_t t = GetBe16(si + 413 + 2 * i);
    if ((t == 0 && i > 0) || t == 0xFFFF) break;
    if (t >= g.totalBlocks()) return Fail(why, "table block out of range"), std::nullopt;
    tables.push_back(t);
  }
  if (tables.empty()) return Fail(why, "no table block"), std::nullopt;

  PageReader reader(nand);
  const auto zoneInfo = reader.data(sysBlock, zoneInfoPage);
  const auto tableBitmap = reader.data(sysBlock, bitmapPage);
  // The bitmap page holds R bytes per table block, one bit per page; set bits are skipped when
  // gathering.
  if (tables.size() * R > tableBitmap.size())
    return Fail(why, "table bitmap too short"), std::nullopt;

  // Which information pages the table blocks must hold.
  const bool rawBitmap = GetLe16(si + 482) == kRawBitmapMark;
  // Each zone table fills one sector, E to a page. 10 zones with E = 4 need 3 pages.
  const std::uint32_t tablePages = (n + E - 1) / E;

  // Gather pages from the good pages of the table blocks, in order.
  std::vector<std::vector<std::uint8_t>> info;
  std::uint32_t wantTotal = 0;  // known after the zone tables are read
  bool tablesRead = false;
  std::vector<std::uint32_t> entries;  // all used entries, table order
  std::vector<std::uint32_t> usedPerZone(n, 0);
  // Runs once the zone-table pages are in. It counts the used (non-0xFFFF) entries per zone, then
  // how many pages must follow for the records.
  auto finishTables = [&]() {
    tablesRead = true;
    for (std::uint32_t z = 0; z < n; ++z) {
      const auto& page = info[z / E];
      const std::uint8_t* slot = page.data() + (z % E) * kDataBytes;
      for (std::uint32_t e = 0; e < kZoneTableEntries; ++e) {
        const std::uint32_t v = GetBe16(slot + 2 * e);
        if (v == 0xFFFF) continue;
        entries.push_back(v);
        ++usedPerZone[z];
      }
    }
    if (rawBitmap) {
      // Example: 4096 blocks, R = 32 and E = 4 give 131072 / 2048 = 64 record pages after the
      // table pages.
      wantTotal = tablePages + std::uint32_t(std::uint64_t(g.totalBlocks()) * R / kDataBytes / E);
    } else {
      const std::uint32_t perPage = E * kDataBytes / R;
      wantTotal = tablePages + std::uint32_t((entries.size() + perPage - 1) / perPage);
    }
  };
  for (std::uint32_t i = 0; i < tables.size(); ++i) {
    for (std::uint32_t q = 0; q < P; ++q) {
      // Once the records' page count is known, gathering stops as soon as it is met.
      if (tablesRead && info.size() >= wantTotal) break;
      if (BitSet(&tableBitmap[i * R], q)) continue;
      info.push_back(reader.data(tables[i], q));
      if (!tablesRead && info.size() == tablePages) finishTables();
    }
  }
  if (!tablesRead || info.size() < wantTotal)
    return Fail(why, "table blocks hold too few pages"), std::nullopt;

  // Bad-page record of a block by its index among the used entries (record
  // mode) or by its number (raw mode). Records never cross a page, but the
  // raw copy is not padded: a block's bytes may start on one page and end on
  // the next, or lie past the stored pages (those bytes count as good). So a
  // raw record is gathered byte by byte, each byte from the page that holds
  // it, and nothing is read outside a page that was read.
  const std::uint32_t pageBytes = E * kDataBytes;
  const std::uint32_t perPage = pageBytes / R;
  std::vector<std::uint8_t> gathered(R);
  auto recordOf = [&](std::uint32_t entryIndex, std::uint32_t block) -> const std::uint8_t* {
    if (rawBitmap) {
      for (std::uint32_t j = 0; j < R; ++j) {
        const std::uint64_t at = std::uint64_t(block) * R + j;
        const std::uint64_t page = tablePages + at / pageBytes;
        // Byte `at` of the record stream comes from whichever page holds it. A byte beyond the
        // gathered pages reads 0, all pages good.
        gathered[j] = page < info.size() ? info[page][at % pageBytes] : 0;
      }
      return gathered.data();
    }
    // Records are packed perPage to a page, so one never crosses a page.
    const std::uint32_t page = tablePages + entryIndex / perPage;
    const std::uint32_t offset = (entryIndex % perPage) * R;
    if (page >= info.size() || offset + R > info[page].size()) return nullptr;
    return info[page].data() + offset;
  };

  LogicalMap map;
  map.sysInfo_ = found->sector;
  map.s_ = S;
  map.p_ = P;
  map.bpc_ = g.blocksPerChip;
  std::unordered_set<std::uint32_t> used(tables.begin(), tables.end());
  used.insert(sysBlock);
  // The system block and the table blocks are reserved. A repeat among them makes the set smaller
  // than expected.
  if (used.size() != tables.size() + 1)
    return Fail(why, "a table block is the system block or repeated"), std::nullopt;
  std::uint32_t entryBase = 0;
  for (std::uint32_t z = 0; z < n; ++z) {
    Zone zone;
    zone.first = map.total_;
    zone.good = std::uint32_t(zoneInfo[n + z]) + 1;
    // zoneInfo gives the block count of the zone and its good pages per block, stored minus one.
    // The first `count` entries of the zone's table are its data blocks.
    const std::uint32_t count = zoneInfo[z];
    if (zone.good > P) return Fail(why, "zone class out of range"), std::nullopt;
    if (count > usedPerZone[z]) return Fail(why, "zone counts more blocks than its table"), std::nullopt;
    const std::uint8_t* slot = info[z / E].data() + (z % E) * kDataBytes;
    for (std::uint32_t e = 0; e < count; ++e) {
      const std::uint32_t d = GetBe16(slot + 2 * e);
      if (d >= g.totalBlocks()) return Fail(why, "zone entry out of range"), std::nullopt;
      if (!used.insert(d).second)
        return Fail(why, "a block is used twice"), std::nullopt;
      const std::uint8_t* rec = recordOf(entryBase + e, d);
      if (!rec) return Fail(why, "bad-page record missing"), std::nullopt;
      std::uint32_t goodPages = 0;
      for (std::uint32_t q = 0; q < P; ++q) goodPages += !BitSet(rec, q);
      // Each data block needs at least zone.good good pages, since locate() walks that many.
      if (goodPages < zone.good) return Fail(why, "a data block lacks good pages"), std::nullopt;
      zone.blocks.push_back(d);
      zone.records.insert(zone.records.end(), rec, rec + R);
    }
    // Advances by all used entries of the zone, not just `count`, matching the order in which
    // finishTables numbered the records.
    entryBase += usedPerZone[z];
    // A zone gives count * good * S sectors: 100 blocks of 250 good pages with S = 4 give 100000.
    map.total_ += std::uint64_t(count) * zone.good * S;
    map.zones_.push_back(std::move(zone));
  }
  return map;
}

PhysicalSector LogicalMap::locate(std::uint64_t lba) const {
  // upper_bound finds the first zone starting past lba, and the zone before it holds lba. The lba
  // must be below the map's total.
  auto it = std::upper_bound(zones_.begin(), zones_.end(), lba,
                             [](std::uint64_t l, const Zone& z) { return l < z.first; });
  const Zone& z = *std::prev(it);
  const std::uint64_t off = lba - z.first;
  const std::uint64_t perBlock = std::uint64_t(z.good) * s_;
  const std::uint32_t e = std::uint32_t(off / perBlock);
  // Example with good = 3 and S = 4: offset 13 gives perBlock 12, so block entry 1, good page k =
  // 0 and sector 13 % 4 = 1.
  std::uint32_t k = std::uint32_t(off % perBlock / s_);
  const std::uint32_t R = p_ / 8;
  const std::uint8_t* rec = &z.records[std::size_t(e) * R];
  std::uint32_t page = 0;
  // Walks the block's pages, skipping bad ones, until the k-th good page.
  for (;; ++page) {
    if (BitSet(rec, page)) continue;
    if (k == 0) break;
    --k;
  }
  const std::uint32_t d = z.blocks[e];
  PhysicalSector ps;
  ps.chip = d / bpc_;
  ps.pageAddress = (d % bpc_) * p_ + page;
  ps.sector = std::uint32_t(off % s_);
  // portPage numbers pages across the whole port: block d times pages per block, plus the page.
  ps.portPage = d * p_ + page;
  return ps;
}

// A linear search over every zone. The result is empty when the block is no zone's data block.
std::vector<std::uint8_t> LogicalMap::record(std::uint32_t block) const {
  const std::uint32_t R = p_ / 8;
  for (const Zone& z : zones_)
    for (std::size_t e = 0; e < z.blocks.size(); ++e)
      if (z.blocks[e] == block)
        return {z.records.begin() + std::ptrdiff_t(e * R),
                z.records.begin() + std::ptrdiff_t(e * R + R)};
  return {};
}

}  // namespace kvx::sim

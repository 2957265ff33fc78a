/*
 * Reads and edits the file allocation table of a FAT12/16/32 volume through a SectorIo. open()
 * reads sector 0, finds the volume and checks its boot sector against the disk. It then fills g_
 * and counts free clusters, from the FSInfo summary or by a scan. FAT bytes are cached in chunks
 * of kChunkSectors sectors from one FAT copy. entry and setEntry decode and edit entries and mark
 * chunks dirty; chain, allocate and release build on them and keep freeClusters_ and nextFree_.
 * Nothing reaches the disk until flush(), and every call needs a successful open() first.
 */
#include "fat/fat_access.h"

#include <algorithm>

#include "core/byte_order.h"

namespace kvx::fat {
namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::uint32_t kFsInfoTrail = 0xAA550000;
constexpr std::uint32_t kUnknownFree = 0xFFFFFFFF;

bool HasBootSignature(std::span<const std::uint8_t> s) {
  return s[510] == 0x55 && s[511] == 0xAA;
}

bool IsFatPartitionType(std::uint8_t t) {
  return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E;
}

std::string Hex(std::uint32_t v) {
  // Only the low byte is printed, as two digits, enough for a partition type.
  static const char* digits = "0123456789ABCDEF";
  std::string s = "0x";
  s += digits[(v >> 4) & 0xF];
  s += digits[v & 0xF];
  return s;
}

}  // namespace

std::string FatAccess::open() {
  std::vector<std::uint8_t> s0(kSector);
  if (std::string p = io_.read(0, 1, s0); !p.empty()) return p;
  if (std::string p = locate(s0); !p.empty()) return p;
  return countFree();
}

// The first partition of a valid partition table, as the kernel names it
// first; a disk without one may hold a volume from sector 0 on.
std::string FatAccess::locate(std::span<const std::uint8_t> sector0) {
  if (!HasBootSignature(sector0))
    return "the disk holds no FAT volume (sector 0 carries no boot signature)";
  // Sector 0 counts as a partition table only if all four boot flags are 0 or 0x80. Otherwise it
  // is read as the boot sector of a volume starting at sector 0.
  bool table = true;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t flag = sector0[446 + 16 * std::size_t(i)];
    if (flag != 0 && flag != 0x80) table = false;
  }
  if (table) {
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* e = sector0.data() + 446 + 16 * i;
      const std::uint32_t start = GetLe32(e + 8), count = GetLe32(e + 12);
      // Empty entries are skipped. The first non-empty one decides, and a non-FAT type ends the
      // search with an error rather than trying the next entry.
      if (e[4] == 0 || start == 0 || count == 0) continue;
      if (!IsFatPartitionType(e[4]))
        return "the disk's first partition is of type " + Hex(e[4]) + ", not a FAT volume";
      if (const auto cap = io_.capacitySectors(); cap && std::uint64_t(start) + count > *cap)
        return "the disk's first partition claims " + std::to_string(count) +
               " sectors from sector " + std::to_string(start) + ", but the disk holds only " +
               std::to_string(*cap) + " sectors";
      std::vector<std::uint8_t> boot(kSector);
      if (std::string p = io_.read(start, 1, boot); !p.empty()) return p;
      return parseBootSector(boot, start, count);
    }
  }
  return parseBootSector(sector0, 0, std::nullopt);
}

std::string FatAccess::parseBootSector(std::span<const std::uint8_t> b, std::uint32_t start,
                                       std::optional<std::uint32_t> partitionSectors) {
  const std::string bad = "the disk's volume has no valid FAT boot sector: ";
  if (!HasBootSignature(b)) return bad + "no boot signature";
  if (b[0] != 0xEB && b[0] != 0xE9) return bad + "no jump instruction";
  const std::uint32_t bytesPerSector = GetLe16(b.data() + 11);
  if (bytesPerSector != kSector)
    return bad + std::to_string(bytesPerSector) + " bytes per sector (only 512 are written)";
  OpenedGeometry g;
  g.volumeStart = start;
  g.sectorsPerCluster = b[13];
  // Must be a power of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails.
  if (g.sectorsPerCluster == 0 || (g.sectorsPerCluster & (g.sectorsPerCluster - 1)) != 0)
    return bad + std::to_string(g.sectorsPerCluster) + " sectors per cluster";
  g.reservedSectors = GetLe16(b.data() + 14);
  if (g.reservedSectors == 0) return bad + "no reserved sectors";
  g.fatCount = b[16];
  if (g.fatCount == 0 || g.fatCount > 4) return bad + std::to_string(g.fatCount) + " FATs";
  g.rootEntries = GetLe16(b.data() + 17);
  const std::uint32_t total16 = GetLe16(b.data() + 19), total32 = GetLe32(b.data() + 32);
  // The 16-bit count is used when non-zero, otherwise the 32-bit one; FAT sizes are chosen the
  // same way.
  g.volumeSectors = total16 != 0 ? total16 : total32;
  const std::uint32_t fat16 = GetLe16(b.data() + 22), fat32 = GetLe32(b.data() + 36);
  g.fatSectors = fat16 != 0 ? fat16 : fat32;
  if (g.volumeSectors == 0) return bad + "a size of 0 sectors";
  if (g.fatSectors == 0) return bad + "FATs of 0 sectors";
  if (partitionSectors && g.volumeSectors > *partitionSectors)
    return bad + "the volume is larger than its partition";
  // Nothing of the sizes is trusted before they are held against the disk:
  // a damaged boot sector could claim a volume of 268 million clusters, whose
  // FAT the copy would read and search.
  // (A volume inside the disk holds its FATs, or is refused below.)
  if (const auto cap = io_.capacitySectors(); cap && std::uint64_t(start) + g.volumeSectors > *cap) {
    const std::string disk = ", but the disk holds only " + std::to_string(*cap) + " sectors";
    const std::uint64_t fatsEnd = std::uint64_t(start) + g.reservedSectors +
                                  std::uint64_t(g.fatCount) * g.fatSectors;
    if (fatsEnd > *cap)
      return bad + "its " + std::to_string(g.fatCount) + " FATs of " +
             std::to_string(g.fatSectors) + " sectors reach to sector " +
             std::to_string(fatsEnd) + disk;
    {
      const std::uint64_t overhead = std::uint64_t(g.reservedSectors) +
                                     std::uint64_t(g.fatCount) * g.fatSectors +
                                     (g.rootEntries * 32ull + kSector - 1) / kSector;
      const std::uint64_t claimed =
          g.volumeSectors > overhead ? (g.volumeSectors - overhead) / g.sectorsPerCluster : 0;
      return bad + "it claims " + std::to_string(g.volumeSectors) + " sectors (" +
             std::to_string(claimed) + " clusters of " + std::to_string(g.sectorsPerCluster) +
             " sectors) from sector " + std::to_string(start) + disk;
    }
  }
  if (std::uint64_t(start) + g.volumeSectors > 0xFFFFFFFFull)
    return bad + "the volume reaches past the addressable sectors";
  // Directory entries are 32 bytes, e.g. 512 entries take 32 sectors.
  g.rootSectors = (g.rootEntries * 32 + kSector - 1) / kSector;
  const std::uint64_t dataStart =
      std::uint64_t(g.reservedSectors) + std::uint64_t(g.fatCount) * g.fatSectors + g.rootSectors;
  if (dataStart >= g.volumeSectors) return bad + "no room for data behind its FATs";
  g.dataStart = std::uint32_t(dataStart);
  const std::uint64_t clusters = (g.volumeSectors - dataStart) / g.sectorsPerCluster;
  if (clusters == 0) return bad + "no data clusters";
  // The kind follows only from the cluster count, as FAT defines it, not from any type string.
  g.kind = clusters <= kMaxFat12Clusters   ? FatKind::Fat12
           : clusters <= kMaxFat16Clusters ? FatKind::Fat16
                                           : FatKind::Fat32;
  if (clusters > kMaxFat32Clusters) return bad + "more clusters than FAT32 allows";
  g.clusterCount = std::uint32_t(clusters);
  const std::uint64_t fatBits = std::uint64_t(g.fatSectors) * kSector * 8;
  const std::uint32_t entryBits = g.kind == FatKind::Fat12   ? 12
                                  : g.kind == FatKind::Fat16 ? 16
                                                             : 32;
  // Entries 0 and 1 are reserved, so the FAT must hold clusters + 2 entries.
  if (fatBits / entryBits < clusters + 2) return bad + "its FAT is too small for its clusters";
  if (g.kind == FatKind::Fat32) {
    if (g.rootEntries != 0 || fat16 != 0)
      return bad + "FAT32 by its cluster count, but with a FAT16 root directory";
    g.rootCluster = GetLe32(b.data() + 44);
    if (g.rootCluster < 2 || g.rootCluster >= g.clusterCount + 2)
      return bad + "its root directory's cluster lies outside the volume";
    const std::uint16_t flags = GetLe16(b.data() + 40);
    // Bit 7 set means mirroring is off, and only the FAT numbered in the low four bits is in use.
    if (flags & 0x80) {
      g.activeFat = flags & 0x0F;
      if (*g.activeFat >= g.fatCount) return bad + "its active FAT does not exist";
    }
    const std::uint32_t info = GetLe16(b.data() + 48);
    // The FSInfo sector is accepted only inside the reserved area; 0 and 0xFFFF mean none.
    if (info != 0 && info != 0xFFFF && info < g.reservedSectors) g.fsInfoSector = info;
  } else if (g.rootEntries == 0) {
    return bad + "FAT12/16 by its cluster count, but without a root directory";
  }
  // g_ changes only after every check passes. Cached chunks are dropped because they belong to the
  // previously opened volume.
  g_ = g;
  chunks_.clear();
  if (g_.fsInfoSector != 0) {
    fsInfo_.assign(kSector, 0);
    if (std::string p = io_.read(g_.volumeStart + g_.fsInfoSector, 1, fsInfo_); !p.empty())
      return p;
    // Without all three signatures fsInfo_ is cleared, so countFree scans the FAT and flush leaves
    // that sector alone.
    if (GetLe32(fsInfo_.data()) != kFsInfoLead || GetLe32(fsInfo_.data() + 484) != kFsInfoStruct ||
        GetLe32(fsInfo_.data() + 508) != kFsInfoTrail)
      fsInfo_.clear();  // not a summary this copy keeps up to date
  }
  return {};
}

std::string FatAccess::countFree() {
  std::string problem;
  // The FAT32 summary stands when it is plausible; counting would read a FAT
  // of megabytes.
  if (!fsInfo_.empty()) {
    const std::uint32_t free = GetLe32(fsInfo_.data() + 488);
    const std::uint32_t next = GetLe32(fsInfo_.data() + 492);
    // The summary is used only if known and not above the cluster count. A bad next-free hint
    // falls back to cluster 2.
    if (free != kUnknownFree && free <= g_.clusterCount) {
      freeClusters_ = free;
      nextFree_ = validCluster(next) ? next : 2;
      return {};
    }
  }
  freeClusters_ = 0;
  bool firstSeen = false;
  // Counts entries equal to 0 over clusters 2..clusterCount+1 and keeps the first free one as
  // nextFree_.
  for (std::uint32_t c = 2; c < g_.clusterCount + 2; ++c) {
    const auto v = entry(c, problem);
    if (!v) return problem;
    if (*v == 0) {
      ++freeClusters_;
      if (!firstSeen) nextFree_ = c;
      firstSeen = true;
    }
  }
  return {};
}

std::uint8_t* FatAccess::fatByte(std::uint32_t offset, std::string& problem) {
  const std::uint32_t chunkBytes = kChunkSectors * kSector;
  const std::uint32_t index = offset / chunkBytes;
  auto it = chunks_.find(index);
  if (it == chunks_.end()) {
    const std::uint32_t first = index * kChunkSectors;
    // A chunk is read on first use from the FAT copy readFat() names. The last chunk may be
    // shorter than kChunkSectors.
    if (first >= g_.fatSectors) {
      problem = "a FAT entry past the FAT";
      return nullptr;
    }
    const std::uint32_t n = std::min(kChunkSectors, g_.fatSectors - first);
    Chunk c;
    c.bytes.assign(std::size_t(n) * kSector, 0);
    problem =
        readRun(g_.volumeStart + g_.reservedSectors + readFat() * g_.fatSectors + first, c.bytes);
    if (!problem.empty()) return nullptr;
    it = chunks_.emplace(index, std::move(c)).first;
  }
  const std::uint32_t at = offset % chunkBytes;
  // An offset beyond the end of a short last chunk is refused as past the FAT.
  if (at >= it->second.bytes.size()) {
    problem = "a FAT entry past the FAT";
    return nullptr;
  }
  return &it->second.bytes[at];
}

std::optional<std::uint32_t> FatAccess::entry(std::uint32_t c, std::string& problem) {
  switch (g_.kind) {
    case FatKind::Fat12: {
      // FAT12 entries are 1.5 bytes. Cluster 2: at 3, the low 12 bits of bytes 3..4. Cluster 3: at
      // 4, the high 12 bits of bytes 4..5.
      const std::uint32_t at = c + c / 2;
      const std::uint8_t* lo = fatByte(at, problem);
      if (!lo) return std::nullopt;
      const std::uint32_t low = *lo;
      const std::uint8_t* hi = fatByte(at + 1, problem);
      if (!hi) return std::nullopt;
      const std::uint32_t v = low | std::uint32_t(*hi) << 8;
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    case FatKind::Fat16: {
      const std::uint8_t* lo = fatByte(2 * c, problem);
      if (!lo) return std::nullopt;
      const std::uint32_t low = *lo;
      const std::uint8_t* hi = fatByte(2 * c + 1, problem);
      if (!hi) return std::nullopt;
      return low | std::uint32_t(*hi) << 8;
    }
    case FatKind::Fat32: {
      // The four bytes of an entry never straddle a chunk (chunks are whole sectors).
      const std::uint8_t* p = fatByte(4 * c, problem);
      if (!p) return std::nullopt;
      // The top four bits of a FAT32 entry are masked off.
      return GetLe32(p) & 0x0FFFFFFF;
    }
  }
  return std::nullopt;
}

std::string FatAccess::setEntry(std::uint32_t c, std::uint32_t value) {
  std::string problem;
  auto mark = [&](std::uint32_t offset) {
    chunks_[offset / (kChunkSectors * kSector)].dirty = true;
  };
  switch (g_.kind) {
    case FatKind::Fat12: {
      const std::uint32_t at = c + c / 2;
      std::uint8_t* lo = fatByte(at, problem);
      if (!lo) return problem;
      std::uint8_t* hi = fatByte(at + 1, problem);
      if (!hi) return problem;
      // An odd cluster shares its low byte's low nibble with the previous entry, and an even one
      // its high byte's high nibble with the next. Those nibbles are kept.
      if (c & 1) {
        *lo = std::uint8_t((*lo & 0x0F) | ((value << 4) & 0xF0));
        *hi = std::uint8_t(value >> 4);
      } else {
        *lo = std::uint8_t(value);
        *hi = std::uint8_t((*hi & 0xF0) | ((value >> 8) & 0x0F));
      }
      // Both bytes are marked because a 1.5-byte entry can straddle two chunks.
      mark(at);
      mark(at + 1);
      return {};
    }
    case FatKind::Fat16: {
      std::uint8_t* lo = fatByte(2 * c, problem);
      if (!lo) return problem;
      std::uint8_t* hi = fatByte(2 * c + 1, problem);
      if (!hi) return problem;
      *lo = std::uint8_t(value);
      *hi = std::uint8_t(value >> 8);
      // One mark is enough: 2*c is even and chunks hold whole sectors, so both bytes share a
      // chunk.
      mark(2 * c);
      return {};
    }
    case FatKind::Fat32: {
      std::uint8_t* p = fatByte(4 * c, problem);
      if (!p) return problem;
      // The top four bits are reserved and kept.
      PutLe32(p, (GetLe32(p) & 0xF0000000u) | (value & 0x0FFFFFFF));
      mark(4 * c);
      return {};
    }
  }
  return "unknown FAT kind";
}

std::uint32_t FatAccess::endOfChain() const {
  return g_.kind == FatKind::Fat12 ? 0xFFF : g_.kind == FatKind::Fat16 ? 0xFFFF : 0x0FFFFFFF;
}

bool FatAccess::isEndOfChain(std::uint32_t v) const {
  // Example: FAT16 gives 0xFFF8, so 0xFFF8..0xFFFF end a chain.
  return v >= (endOfChain() & ~7u);  // xFF8 .. xFFF
}

std::string FatAccess::chain(std::uint32_t first, std::vector<std::uint32_t>& out,
                             std::uint64_t maxLength) {
  out.clear();
  chainSteps_ = 0;
  std::string problem;
  // Brent's search: the cluster at step `keptAt` is compared with each of
  // the next `power` steps, then the latest step is kept and `power`
  // doubled. Meeting the kept cluster again means a loop; that happens
  // within about three times the chain's own length (the tail into the loop
  // and the loop), so neither the steps nor `out` depend on the volume's size.
  std::size_t keptAt = 0;
  // Example: 2→3→4→5→3. The walk keeps 2, then 3, then 5 at step 3, and pushes 2,3,4,5,3,4. At
  // step 6 cluster 5 recurs: loop 3, tail 1, out trimmed to 2,3,4,5, back at cluster 3.
  std::uint64_t power = 1;
  std::uint32_t c = first;
  while (true) {
    if (!validCluster(c))
      return "a cluster chain leaves the volume (cluster " + std::to_string(c) + ")";
    const std::size_t step = out.size();
    if (step > 0 && c == out[keptAt]) {
      // The first `tail + loop` clusters of the walk are the chain's own,
      // each once: the tail ends where a cluster meets the one `loop` later.
      const std::size_t loop = step - keptAt;
      std::size_t tail = 0;
      while (out[tail] != (tail + loop < out.size() ? out[tail + loop] : c)) ++tail;
      out.resize(tail + loop);
      return "a cluster chain runs in a loop (from cluster " + std::to_string(first) + ", " +
             std::to_string(loop) + " clusters round, back at cluster " +
             std::to_string(out[tail]) + ")";
    }
    // Checked before each push, so the chain holds at most maxLength clusters, or clusterCount
    // when maxLength is 0.
    if ((maxLength != 0 && out.size() >= maxLength) || out.size() >= g_.clusterCount)
      return "the cluster chain from cluster " + std::to_string(first) +
             " is longer than the " +
             std::to_string(maxLength != 0 ? maxLength : g_.clusterCount) +
             " clusters it may have";
    out.push_back(c);
    if (step - keptAt == power) {
      keptAt = step;
      power *= 2;
    }
    ++chainSteps_;
    const auto next = entry(c, problem);
    if (!next) return problem;
    if (isEndOfChain(*next)) return {};
    if (*next == 0) return "a cluster chain runs into a free cluster";
    c = *next;
  }
}

std::optional<std::uint32_t> FatAccess::allocate(std::uint32_t after, std::string& problem) {
  if (freeClusters_ == 0) return std::nullopt;
  const std::uint32_t end = g_.clusterCount + 2;
  // Right behind `after` when free, so files lie in one piece; else the
  // search goes on from the last place a free cluster was found.
  std::uint32_t start = after != 0 && after + 1 < end ? after + 1 : nextFree_;
  if (start < 2 || start >= end) start = 2;
  // Visits each cluster at most once, wrapping from the end back to cluster 2.
  for (std::uint32_t n = 0, c = start; n < g_.clusterCount; ++n, c = c + 1 < end ? c + 1 : 2) {
    const auto v = entry(c, problem);
    if (!v) return std::nullopt;
    if (*v != 0) continue;
    // The new cluster is marked end of chain before the previous one links to it. With after 0 a
    // new chain of one cluster starts.
    if ((problem = setEntry(c, endOfChain())).empty() && after != 0) problem = setEntry(after, c);
    if (!problem.empty()) return std::nullopt;
    --freeClusters_;
    nextFree_ = c + 1 < end ? c + 1 : 2;
    return c;
  }
  // The summary counted more free clusters than the FAT has.
  freeClusters_ = 0;
  return std::nullopt;
}

std::string FatAccess::release(std::uint32_t first, std::uint64_t maxLength) {
  std::vector<std::uint32_t> clusters;
  // Clusters walked before a problem, or the trimmed loop, are still freed. The chain's problem is
  // returned after that.
  std::string problem = chain(first, clusters, maxLength);
  for (const std::uint32_t c : clusters) {
    if (std::string p = setEntry(c, 0); !p.empty()) return p;
    ++freeClusters_;
    // Moves the search start back, so freed low clusters are found first.
    nextFree_ = std::min(nextFree_, c);
  }
  return problem;
}

namespace {

// `data` in transfers of at most `most` sectors, from the disk sector `lba`.
template <class Byte, class Transfer>
std::string InRuns(std::uint32_t lba, std::span<Byte> data, std::uint32_t most,
                   Transfer transfer) {
  // A trailing part of a sector in `data` is not transferred.
  const std::uint32_t sectors = std::uint32_t(data.size() / kSector);
  // At least one sector per transfer, so a limit of 0 cannot stall the loop. Example: 300 sectors
  // with limit 128 go as 128, 128, 44.
  most = std::max<std::uint32_t>(1, most);
  for (std::uint32_t done = 0; done < sectors;) {
    const std::uint32_t n = std::min(most, sectors - done);
    if (std::string p = transfer(lba + done, n,
                                 data.subspan(std::size_t(done) * kSector, std::size_t(n) * kSector));
        !p.empty())
      return p;
    done += n;
  }
  return {};
}

}  // namespace

std::string FatAccess::writeRun(std::uint32_t lba, std::span<const std::uint8_t> data) {
  return InRuns(lba, data, io_.maxTransferSectors(),
                [this](std::uint32_t at, std::uint32_t n, std::span<const std::uint8_t> part) {
                  return io_.write(at, n, part);
                });
}

std::string FatAccess::readRun(std::uint32_t lba, std::span<std::uint8_t> data) {
  return InRuns(lba, data, io_.maxTransferSectors(),
                [this](std::uint32_t at, std::uint32_t n, std::span<std::uint8_t> part) {
                  return io_.read(at, n, part);
                });
}

std::string FatAccess::flush() {
  for (auto& [index, chunk] : chunks_) {
    if (!chunk.dirty) continue;
    // Each dirty chunk goes to every FAT copy, or only to the active one when mirroring is off.
    for (std::uint32_t f = 0; f < g_.fatCount; ++f) {
      if (g_.activeFat && f != *g_.activeFat) continue;  // mirroring off: only the FAT in use
      const std::uint32_t lba =
          g_.volumeStart + g_.reservedSectors + f * g_.fatSectors + index * kChunkSectors;
      if (std::string p = writeRun(lba, chunk.bytes); !p.empty()) return p;
    }
    chunk.dirty = false;
  }
  if (!fsInfo_.empty()) {
    // The FSInfo summary is rewritten from the counts kept in memory.
    PutLe32(fsInfo_.data() + 488, std::uint32_t(freeClusters_));
    PutLe32(fsInfo_.data() + 492, nextFree_);
    if (std::string p = io_.write(g_.volumeStart + g_.fsInfoSector, 1, fsInfo_); !p.empty())
      return p;
  }
  return {};
}

}  // namespace kvx::fat

/*
 * Holds one FAT directory's raw 32-byte entries in memory, indexes them by upper-cased short and
 * long name, places new entries in runs of free slots and writes changed sectors back. Root() and
 * Folder() get the cluster chain from FatAccess::chain() and then call load(); Fresh() builds a
 * one-cluster folder in memory without reading the disk. add() asks ChooseShortName for a short
 * name not in shortNames_, grows the chain through FatAccess::allocate() when no run of slots is
 * free, and marks each touched sector in dirty_. Nothing reaches the disk until flush(); the FAT
 * links made by grow() are written only by FatAccess::flush().
 */
#include "fat/fat_directory.h"

#include <cstring>

#include "core/byte_order.h"

namespace kvx::fat {
namespace {

constexpr std::size_t kEntry = 32;
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kFreeEntry = 0xE5;
// A folder holds at most 65536 entries (2 MiB), whatever its cluster size.
constexpr std::size_t kMaxFolderEntries = 65536;

// The most clusters a folder's chain is followed over: one past what load()
// takes, so that a longer (or looping) chain is not collected further.
std::uint64_t MaxFolderClusters(const FatAccess& fat) {
  // Twice the entry limit in bytes (4 MiB), in clusters, plus one: with 4096-byte clusters,
  // 4194304 / 4096 + 1 = 1025, while load() accepts at most 1024.
  return kMaxFolderEntries * kEntry * 2 / fat.geometry().clusterBytes() + 1;
}

// Only ASCII a–z is upper-cased; other characters stay as they are, so find() ignores case only
// for ASCII letters.
std::u16string Folded(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= 'a' && c <= 'z') c = char16_t(c - 'a' + 'A');
  return out;
}

// Each byte of the short name's text becomes one char16_t of the same value, so short and long
// names share the byName_ map.
std::u16string ShortKey(const ShortName& n) {
  const std::string text = ShortNameText(n);
  std::u16string out;
  for (const char c : text) out.push_back(char16_t(std::uint8_t(c)));
  return Folded(out);
}

// FAT entry layout: creation time and date at 14 and 16, last access date at 18, high cluster word
// at 20, write time and date at 22 and 24, low cluster word at 26, size at 28. The memset leaves
// byte 13 and every other unset field at zero.
void PutShortEntry(std::uint8_t* e, const ShortName& name, std::uint8_t attributes,
                   std::uint32_t cluster, std::uint32_t size, FatTimestamp when) {
  std::memset(e, 0, kEntry);
  std::memcpy(e, name.data(), name.size());
  e[11] = attributes;
  PutLe16(e + 14, when.time);
  PutLe16(e + 16, when.date);
  PutLe16(e + 18, when.date);
  PutLe16(e + 20, std::uint16_t(cluster >> 16));
  PutLe16(e + 22, when.time);
  PutLe16(e + 24, when.date);
  PutLe16(e + 26, std::uint16_t(cluster));
  PutLe32(e + 28, size);
}

}  // namespace

std::optional<FatDirectory> FatDirectory::Root(FatAccess& fat, std::string& problem) {
  FatDirectory d(fat, "the root folder");
  d.isRoot_ = true;
  const OpenedGeometry& g = fat.geometry();
  if (g.kind == FatKind::Fat32) {
    // The FAT32 root is a chain like any folder and is bounded in the same way.
    if (!(problem = fat.chain(g.rootCluster, d.chain_, MaxFolderClusters(fat))).empty()) {
      problem = d.name_ + ": " + problem;
      return std::nullopt;
    }
  } else {
    // The FAT12/16 root has no chain: sectorOf() places it straight after the FAT copies.
    d.fixed_ = true;
  }
  if (!(problem = d.load()).empty()) return std::nullopt;
  return d;
}

std::optional<FatDirectory> FatDirectory::Folder(FatAccess& fat, std::uint32_t firstCluster,
                                                 std::string name, std::string& problem) {
  FatDirectory d(fat, std::move(name));
  if (!(problem = fat.chain(firstCluster, d.chain_, MaxFolderClusters(fat))).empty()) {
    problem = d.name_ + ": " + problem;
    return std::nullopt;
  }
  if (!(problem = d.load()).empty()) return std::nullopt;
  return d;
}

FatDirectory FatDirectory::Fresh(FatAccess& fat, std::uint32_t cluster, std::uint32_t parentCluster,
                                 std::string name, FatTimestamp when) {
  FatDirectory d(fat, std::move(name));
  d.chain_ = {cluster};
  // The whole cluster is zeroed and every sector marked dirty, so flush() overwrites whatever the
  // allocated cluster held and every slot after ".." reads as the end marker.
  d.bytes_.assign(fat.geometry().clusterBytes(), 0);
  d.dirty_.assign(d.bytes_.size() / 512, true);
  ShortName dot, dotdot;
  dot.fill(' ');
  dotdot.fill(' ');
  dot[0] = '.';
  dotdot[0] = dotdot[1] = '.';
  PutShortEntry(d.slot(0), dot, kAttrDirectory, cluster, 0, when);
  // ".." gets parentCluster, which clusterForChildren() gives as 0 when the parent is the root.
  PutShortEntry(d.slot(1), dotdot, kAttrDirectory, parentCluster, 0, when);
  d.shortNames_ = {dot, dotdot};
  return d;
}

std::uint32_t FatDirectory::sectorOf(std::size_t sectorIndex) const {
  const OpenedGeometry& g = fat_->geometry();
  if (fixed_)
    return g.volumeStart + g.reservedSectors + g.fatCount * g.fatSectors +
           std::uint32_t(sectorIndex);
  const std::size_t spc = g.sectorsPerCluster;
  // With 4 sectors per cluster, sector index 9 is sector 1 of chain_[2].
  return fat_->clusterSector(chain_[sectorIndex / spc]) + std::uint32_t(sectorIndex % spc);
}

std::string FatDirectory::load() {
  const OpenedGeometry& g = fat_->geometry();
  if (fixed_) {
    // Only rootEntries * 32 bytes are kept, even though whole sectors are read.
    bytes_.assign(std::size_t(g.rootEntries) * kEntry, 0);
    std::vector<std::uint8_t> all(std::size_t(g.rootSectors) * 512);
    if (std::string p = fat_->readRun(sectorOf(0), all); !p.empty()) return p;
    std::memcpy(bytes_.data(), all.data(), bytes_.size());
  } else {
    // A chain that is too long is refused here, before any of its clusters is read.
    if (chain_.size() * g.clusterBytes() > kMaxFolderEntries * kEntry * 2)
      return name_ + " is larger than a FAT folder may be";
    bytes_.assign(chain_.size() * g.clusterBytes(), 0);
    // Runs of consecutive clusters are read together.
    for (std::size_t i = 0; i < chain_.size();) {
      std::size_t n = 1;
      while (i + n < chain_.size() && chain_[i + n] == chain_[i] + n) ++n;
      if (std::string p =
              fat_->readRun(fat_->clusterSector(chain_[i]),
                            std::span(bytes_.data() + i * g.clusterBytes(), n * g.clusterBytes()));
          !p.empty())
        return p;
      i += n;
    }
  }
  // One flag per 512-byte sector, rounded up for a fixed root whose last sector is only partly
  // entries.
  dirty_.assign((bytes_.size() + 511) / 512, false);

  // Long names are collected part by part (stored last part first) and
  // belong to the short entry behind them when the parts run down to 1 and
  // carry its checksum.
  LongName longName;
  int expect = 0;
  std::uint8_t sum = 0;
  bool ended = false;
  for (std::size_t i = 0; i < slots(); ++i) {
    std::uint8_t* e = slot(i);
    if (ended) {
      // Readers stop at the first entry that starts with 0; whatever lies
      // behind it is cleared before new entries can make it visible.
      if (e[0] != 0) {
        e[0] = 0;
        markSlot(i);
      }
      continue;
    }
    if (e[0] == 0) {
      ended = true;
      continue;
    }
    // A deleted entry breaks any long name being collected.
    if (e[0] == kFreeEntry) {
      expect = 0;
      continue;
    }
    // Long-name parts carry 0x0F in the attribute byte. The low 5 bits of byte 0 give the part
    // number, 0x40 marks the highest part, which comes first, and byte 13 holds the short name's
    // checksum.
    if ((e[11] & 0x3F) == kAttrLongName) {
      const int ord = e[0] & 0x1F;
      if (e[0] & 0x40) {
        expect = ord;
        sum = e[13];
        longName.assign(std::size_t(ord) * kLongNameUnitsPerEntry, u'\0');
      } else if (ord != expect || e[13] != sum) {
        expect = 0;
        continue;
      }
      // Part numbers 1 to 20 are accepted, which is at most 260 UTF-16 units.
      if (ord == 0 || ord > 20) {
        expect = 0;
        continue;
      }
      // Byte offsets of the 13 little-endian UTF-16 units in a part. Part 2 fills units 13 to 25.
      static constexpr std::size_t kOffsets[kLongNameUnitsPerEntry] = {1,  3,  5,  7,  9,  14, 16,
                                                                       18, 20, 22, 24, 28, 30};
      for (std::size_t k = 0; k < kLongNameUnitsPerEntry; ++k)
        longName[std::size_t(ord - 1) * kLongNameUnitsPerEntry + k] =
            char16_t(e[kOffsets[k]] | e[kOffsets[k] + 1] << 8);
      // When this reaches 0, every part has been seen.
      expect = ord - 1;
      continue;
    }
    ShortName sn;
    std::memcpy(sn.data(), e, sn.size());
    // The long name belongs to this short entry only if all its parts were seen and their checksum
    // matches this short name. The name ends at the first NUL, and a name that fills its parts
    // exactly keeps its full length.
    const bool hasLong = expect == 0 && !longName.empty() && ShortNameChecksum(sn) == sum;
    if (hasLong) {
      const std::size_t end = longName.find(u'\0');
      if (end != LongName::npos) longName.resize(end);
    }
    // Volume labels are not indexed, so their names neither match find() nor block short names;
    // "." and ".." are indexed.
    if (!(e[11] & kAttrVolumeLabel)) index(i, hasLong ? &longName : nullptr);
    longName.clear();
    expect = 0;
  }
  return {};
}

void FatDirectory::index(std::size_t i, const LongName* longName) {
  ShortName sn;
  std::memcpy(sn.data(), slot(i), sn.size());
  shortNames_.insert(sn);
  // A later entry with the same folded name replaces an earlier one in byName_.
  byName_[ShortKey(sn)] = i;
  if (longName) byName_[Folded(*longName)] = i;
}

std::optional<DirEntryRef> FatDirectory::find(const LongName& name) const {
  const auto it = byName_.find(Folded(name));
  if (it == byName_.end()) return std::nullopt;
  const std::uint8_t* e = slot(it->second);
  DirEntryRef r;
  r.slot = it->second;
  r.attributes = e[11];
  r.firstCluster = std::uint32_t(GetLe16(e + 26));
  // The high cluster word is used only on FAT32.
  if (fat_->geometry().kind == FatKind::Fat32)
    r.firstCluster |= std::uint32_t(GetLe16(e + 20)) << 16;
  r.size = GetLe32(e + 28);
  return r;
}

std::string FatDirectory::grow() {
  if (fixed_) return name_ + " is full";
  const OpenedGeometry& g = fat_->geometry();
  // The limit here is 2 MiB of entries: with 4096-byte clusters the chain stops at 512 clusters.
  if ((chain_.size() + 1) * g.clusterBytes() > kMaxFolderEntries * kEntry)
    return name_ + " is full (a FAT folder holds 65536 entries)";
  std::string problem;
  // The new cluster is linked behind the chain's last cluster.
  const auto c = fat_->allocate(chain_.back(), problem);
  if (!c) return problem.empty() ? "the volume is full" : problem;
  chain_.push_back(*c);
  bytes_.resize(bytes_.size() + g.clusterBytes(), 0);
  // Only the new sectors are marked dirty, so their zeros are written and the slots read as
  // unused.
  dirty_.resize(bytes_.size() / 512, true);
  return {};
}

std::optional<std::size_t> FatDirectory::add(const LongName& name, std::uint8_t attributes,
                                             std::uint32_t firstCluster, std::uint32_t size,
                                             FatTimestamp when, std::string& problem) {
  const auto choice =
      ChooseShortName(name, [this](const ShortName& n) { return shortNames_.count(n) != 0; });
  if (!choice) {
    problem = name_ + " has no free short name left for a name like this";
    return std::nullopt;
  }
  std::vector<std::array<std::uint8_t, 32>> entries;
  // Long-name parts carry the checksum of the chosen short name, which load() checks.
  if (choice->needsLongName) entries = LongNameEntries(name, ShortNameChecksum(choice->name));
  const std::size_t need = entries.size() + 1;
  std::size_t at = 0;
  for (;;) {
    std::size_t run = 0;
    bool found = false;
    // The scan restarts from slot 0 after each grow(), so a run may start in old free slots and go
    // on into the new cluster.
    for (std::size_t i = 0; i < slots(); ++i) {
      const std::uint8_t first = slot(i)[0];
      run = first == 0 || first == kFreeEntry ? run + 1 : 0;
      if (run == need) {
        // With need 3 and the run complete at i = 7, the parts go to slots 5 and 6 and the short
        // entry to slot 7.
        at = i + 1 - need;
        found = true;
        break;
      }
    }
    if (found) break;
    if (std::string p = grow(); !p.empty()) {
      problem = p;
      return std::nullopt;
    }
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::memcpy(slot(at + k), entries[k].data(), kEntry);
    markSlot(at + k);
  }
  // The short entry comes after its long-name parts, the order load() expects.
  const std::size_t shortSlot = at + entries.size();
  PutShortEntry(slot(shortSlot), choice->name, attributes, firstCluster, size, when);
  markSlot(shortSlot);
  index(shortSlot, choice->needsLongName ? &name : nullptr);
  return shortSlot;
}

void FatDirectory::update(std::size_t i, std::uint32_t firstCluster, std::uint32_t size,
                          FatTimestamp when) {
  // The name, attributes and creation fields stay; only the cluster, the write time and date, and
  // the size change.
  std::uint8_t* e = slot(i);
  PutLe16(e + 20, std::uint16_t(firstCluster >> 16));
  PutLe16(e + 22, when.time);
  PutLe16(e + 24, when.date);
  PutLe16(e + 26, std::uint16_t(firstCluster));
  PutLe32(e + 28, size);
  markSlot(i);
}

std::string FatDirectory::flush() {
  std::vector<std::uint8_t> run;
  for (std::size_t s = 0; s < dirty_.size();) {
    if (!dirty_[s]) {
      ++s;
      continue;
    }
    // A run of changed sectors that lie one after the other on the disk.
    std::size_t n = 1;
    while (s + n < dirty_.size() && dirty_[s + n] && sectorOf(s + n) == sectorOf(s) + n) ++n;
    run.assign(n * 512, 0);
    const std::size_t from = s * 512;
    // Only the last sector of a fixed root can reach past bytes_.
    const std::size_t bytes = std::min(run.size(), bytes_.size() - from);
    std::memcpy(run.data(), bytes_.data() + from, bytes);
    if (fixed_ && from + run.size() > bytes_.size()) {
      // The last root sector may hold more than the root's entries: keep
      // what lies there beyond them.
      std::vector<std::uint8_t> last(512);
      const std::uint32_t lastSector = std::uint32_t(s + n - 1);
      if (std::string p = fat_->readRun(sectorOf(lastSector), last); !p.empty()) return p;
      // With 100 root entries (3200 bytes), the seventh sector keeps 128 bytes from memory and 384
      // read from the disk.
      const std::size_t keep = bytes_.size() - lastSector * 512;
      std::memcpy(run.data() + (n - 1) * 512 + keep, last.data() + keep, 512 - keep);
    }
    if (std::string p = fat_->writeRun(sectorOf(s), run); !p.empty()) return p;
    // Flags are cleared only after a successful write, so after a failure the sectors stay marked
    // and flush() writes them again.
    for (std::size_t k = s; k < s + n; ++k) dirty_[k] = false;
    s += n;
  }
  return {};
}

}  // namespace kvx::fat

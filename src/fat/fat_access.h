#pragma once
// A FAT12, FAT16 or FAT32 volume opened for writing through a SectorIo: the
// volume the kernel would mount (the first partition of the MBR, else a
// volume that starts at sector 0), its geometry taken from the boot sector
// and checked before anything is trusted, the FAT read and changed in a
// cache, cluster chains allocated from free clusters, and flush() writing
// the changed parts of the FAT to every copy and the FAT32 FSInfo summary.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "fat/sector_io.h"

namespace kvx::fat {

struct OpenedGeometry {
  FatKind kind = FatKind::Fat12;
  std::uint32_t volumeStart = 0;  // disk sector of the boot sector
  std::uint32_t volumeSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t rootEntries = 0;           // FAT12/16: the fixed root directory's entries
  std::uint32_t rootSectors = 0;           // FAT12/16: its sectors
  std::uint32_t rootCluster = 0;           // FAT32: the root directory's first cluster
  std::uint32_t dataStart = 0;             // counted from the boot sector
  std::uint32_t clusterCount = 0;          // clusters 2 .. clusterCount + 1
  std::optional<std::uint32_t> activeFat;  // FAT32 with mirroring off: the one FAT in use
  std::uint32_t fsInfoSector = 0;          // FAT32, counted from the boot sector; 0: none
  std::uint32_t clusterBytes() const { return sectorsPerCluster * 512; }
};

class FatAccess {
 public:
  explicit FatAccess(SectorIo& io) : io_(io) {}

  // Finds and checks the volume, reads the free-cluster count. Empty text,
  // or why the disk holds no volume this copy can write to.
  std::string open();
  const OpenedGeometry& geometry() const { return g_; }
  SectorIo& io() { return io_; }

  // Disk sector of a cluster's first sector.
  std::uint32_t clusterSector(std::uint32_t cluster) const {
    return g_.volumeStart + g_.dataStart + (cluster - 2) * g_.sectorsPerCluster;
  }
  bool validCluster(std::uint32_t c) const { return c >= 2 && c < g_.clusterCount + 2; }

  // A chain from its first cluster; empty text or why it is broken (a link
  // out of the volume, a free or bad cluster inside, a loop, more than
  // `maxLength` clusters where that is given). A loop is found within a few
  // times the chain's own length of steps (Brent's cycle search), whatever
  // the volume's size; `out` then holds each of the chain's clusters once.
  std::string chain(std::uint32_t first, std::vector<std::uint32_t>& out,
                    std::uint64_t maxLength = 0);
  // The links the last chain() read, the first cluster's included.
  std::uint64_t chainSteps() const { return chainSteps_; }
  // A free cluster, marked as the end of a chain and linked behind `after`
  // (0: a new chain). Nothing when the volume is full (or the FAT cannot be
  // read: then `problem` is set).
  std::optional<std::uint32_t> allocate(std::uint32_t after, std::string& problem);
  // Marks every cluster of the chain free (of a broken chain: the clusters
  // up to the break, each once).
  std::string release(std::uint32_t first, std::uint64_t maxLength = 0);
  std::uint64_t freeClusters() const { return freeClusters_; }

  // Writes sectors from `data` at the disk sector `lba` in transfers of at
  // most the I/O's size; zero-filled clusters are written the same way.
  std::string writeRun(std::uint32_t lba, std::span<const std::uint8_t> data);
  std::string readRun(std::uint32_t lba, std::span<std::uint8_t> data);

  // Every changed part of the FAT into each FAT copy, then the FSInfo
  // summary of a FAT32 volume.
  std::string flush();

 private:
  static constexpr std::uint32_t kChunkSectors = 128;
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool dirty = false;
  };
  std::string locate(std::span<const std::uint8_t> sector0);
  std::string parseBootSector(std::span<const std::uint8_t> boot, std::uint32_t start,
                              std::optional<std::uint32_t> partitionSectors);
  std::string countFree();
  // A byte of the FAT in use, through the cache.
  std::uint8_t* fatByte(std::uint32_t offset, std::string& problem);
  std::optional<std::uint32_t> entry(std::uint32_t cluster, std::string& problem);
  std::string setEntry(std::uint32_t cluster, std::uint32_t value);
  std::uint32_t endOfChain() const;
  bool isEndOfChain(std::uint32_t v) const;
  std::uint32_t readFat() const { return g_.activeFat.value_or(0); }

  SectorIo& io_;
  OpenedGeometry g_;
  std::map<std::uint32_t, Chunk> chunks_;
  std::uint64_t freeClusters_ = 0;
  std::uint64_t chainSteps_ = 0;
  std::uint32_t nextFree_ = 2;
  std::vector<std::uint8_t> fsInfo_;  // the FSInfo sector as read; empty: not a valid one
};

}  // namespace kvx::fat

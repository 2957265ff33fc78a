#pragma once
// One directory of an opened FAT volume, held in memory while files are
// added to it: the fixed root directory of FAT12/16 or a cluster chain (a
// FAT32 root, every sub-folder). Entries are added in free slots, the chain
// grows by a zeroed cluster when no run of slots is free, and flush() writes
// the changed sectors back in runs.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fat/fat_access.h"
#include "fat/fat_names.h"

namespace kvx::fat {

inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

struct FatTimestamp {
  std::uint16_t date = 0x21;  // 1980-01-01
  std::uint16_t time = 0;
};

// A file or folder found in a directory.
struct DirEntryRef {
  std::size_t slot = 0;  // index of the short entry
  std::uint8_t attributes = 0;
  std::uint32_t firstCluster = 0;
  std::uint32_t size = 0;
  bool isDirectory() const { return attributes & kAttrDirectory; }
};

class FatDirectory {
 public:
  // The root directory of the volume.
  static std::optional<FatDirectory> Root(FatAccess& fat, std::string& problem);
  // A sub-folder from its first cluster; `name` is for messages.
  static std::optional<FatDirectory> Folder(FatAccess& fat, std::uint32_t firstCluster,
                                            std::string name, std::string& problem);
  // A folder just made: its first cluster is allocated and holds "." and "..".
  static FatDirectory Fresh(FatAccess& fat, std::uint32_t cluster, std::uint32_t parentCluster,
                            std::string name, FatTimestamp when);

  // The entry whose long or short name is `name`, ignoring ASCII case.
  std::optional<DirEntryRef> find(const LongName& name) const;
  // Adds an entry (with long-name entries where the name needs them) and
  // returns its slot; empty `problem` on success.
  std::optional<std::size_t> add(const LongName& name, std::uint8_t attributes,
                                 std::uint32_t firstCluster, std::uint32_t size, FatTimestamp when,
                                 std::string& problem);
  // Points an existing entry at new contents.
  void update(std::size_t slot, std::uint32_t firstCluster, std::uint32_t size, FatTimestamp when);
  // The cluster ".." of a sub-folder names: 0 for the root.
  std::uint32_t clusterForChildren() const { return isRoot_ ? 0 : chain_.front(); }
  std::string flush();

 private:
  FatDirectory(FatAccess& fat, std::string name) : fat_(&fat), name_(std::move(name)) {}
  std::string load();
  std::uint8_t* slot(std::size_t i) { return bytes_.data() + i * 32; }
  const std::uint8_t* slot(std::size_t i) const { return bytes_.data() + i * 32; }
  std::size_t slots() const { return bytes_.size() / 32; }
  void markSlot(std::size_t i) { dirty_[i * 32 / 512] = true; }
  std::string grow();
  std::uint32_t sectorOf(std::size_t sectorIndex) const;
  void index(std::size_t slot, const LongName* longName);

  FatAccess* fat_;
  std::string name_;
  bool isRoot_ = false;
  bool fixed_ = false;  // the FAT12/16 root: no chain, cannot grow
  std::vector<std::uint32_t> chain_;
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> dirty_;  // per sector
  // Every entry by its long name and by its short name, upper-cased: slot.
  std::unordered_map<std::u16string, std::size_t> byName_;
  std::set<ShortName> shortNames_;
};

}  // namespace kvx::fat

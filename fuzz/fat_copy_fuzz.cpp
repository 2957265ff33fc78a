// The folder copy through the device on a damaged disk: a volume of the
// station's own FAT builder gets a first copy, then the input's patches
// (bytes of the MBR, the boot sector, FSInfo, the FATs, the root directory
// and the first data clusters), then a second copy of the same tree that
// must read, merge into and extend what it finds. Whatever the bytes say,
// the copy ends with a reason or success, never out of bounds.
//
// Input: byte 0 picks FAT12, FAT16 or FAT32; then patches of four bytes:
// which sector, the offset in it (16 bits), the new byte.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat_folder_copy.h"
#include "fat/fat_volume.h"

namespace {

namespace fs = std::filesystem;
using namespace kvx::fat;

class Disk final : public SectorIo {
 public:
  explicit Disk(std::uint32_t sectors) : sectors_(sectors) {}
  std::string read(std::uint32_t lba, std::uint32_t count, std::span<std::uint8_t> data) override {
    if (!fits(lba, count, data.size())) return "out of range";
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = sectors.find(lba + i);
      if (it == sectors.end())
        std::memset(data.data() + i * 512, 0, 512);
      else
        std::memcpy(data.data() + i * 512, it->second.data(), 512);
    }
    return {};
  }
  std::string write(std::uint32_t lba, std::uint32_t count,
                    std::span<const std::uint8_t> data) override {
    if (!fits(lba, count, data.size())) return "out of range";
    for (std::uint32_t i = 0; i < count; ++i)
      sectors[lba + i].assign(data.begin() + i * 512, data.begin() + (i + 1) * 512);
    return {};
  }
  std::optional<std::uint64_t> capacitySectors() const override { return sectors_; }
  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors;

 private:
  bool fits(std::uint32_t lba, std::uint32_t count, std::size_t bytes) const {
    if (count == 0 || count > maxTransferSectors() || bytes < std::size_t(count) * 512)
      __builtin_trap();
    return std::uint64_t(lba) + count <= sectors_;
  }
  std::uint32_t sectors_;
};

const fs::path& SourceTree() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("kvx-fat-fuzz-" + std::to_string(getpid()));
    fs::create_directories(r / "DIR" / "inner");
    std::ofstream(r / "a.txt") << "a";
    std::ofstream(r / "Long Name.txt") << std::string(3000, 'l');
    std::ofstream(r / "DIR" / "b.txt") << "b";
    std::ofstream(r / "DIR" / "inner" / "c.bin") << std::string(9000, 'c');
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint32_t kSizes[3] = {4000, 20000, 4194304 + 1000};
  const std::uint32_t zone = kSizes[data[0] % 3];
  TFAT volume(FatVolumeSettings{zone, kNoBoot, "FUZZ", 1u});
  if (volume.Build() != FatError::kNone) __builtin_trap();
  Disk disk(zone);
  std::vector<std::uint8_t> image(std::size_t(volume.imageSectors()) * 512);
  volume.ReadSectors(0, image);
  for (std::uint32_t s = 0; s < volume.imageSectors(); ++s)
    disk.sectors[s].assign(image.begin() + s * 512, image.begin() + (s + 1) * 512);

  FatFolderCopy first(disk, {});
  if (!first.open().empty() || !first.copy(SourceTree()).ok() || !first.finish().empty())
    __builtin_trap();  // an undamaged volume of the builder always takes the tree

  const FatLayout& l = volume.layout();
  const std::uint32_t b = kPartitionStart;
  const std::uint32_t data0 =
      b + l.firstRootSector + (l.kind == FatKind::Fat32 ? 0 : l.rootSectors);
  const std::uint32_t places[] = {0,
                                  b,
                                  b + 1,
                                  b + l.reservedSectors,
                                  b + l.reservedSectors + 1,
                                  b + l.reservedSectors + l.fatSectors,
                                  b + l.firstRootSector,
                                  b + l.firstRootSector + 1,
                                  data0,
                                  data0 + l.sectorsPerCluster,
                                  data0 + 2 * l.sectorsPerCluster,
                                  data0 + 3 * l.sectorsPerCluster};
  for (std::size_t i = 1; i + 4 <= size; i += 4) {
    const std::uint32_t sector = places[data[i] % (sizeof places / sizeof places[0])];
    auto& s = disk.sectors[sector];
    s.resize(512, 0);
    s[(data[i + 1] | data[i + 2] << 8) % 512] = data[i + 3];
  }

  FatFolderCopy second(disk, {});
  if (second.open().empty()) {
    (void)second.copy(SourceTree());
    (void)second.finish();
  }
  return 0;
}

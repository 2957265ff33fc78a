#pragma once
// A disk in memory for the tests of the direct folder copy: a sparse sector
// store behind the SectorIo seam, filled with a volume of the FAT builder,
// and the checks of the result with fsck.fat and mtools.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat_test_support.h"
#include "fat/fat_volume.h"
#include "fat/sector_io.h"

namespace kvx::fat::fattest {

class MemoryDisk final : public SectorIo {
 public:
  explicit MemoryDisk(std::uint32_t sectors) : sectors_(sectors) {}

  std::string read(std::uint32_t lba, std::uint32_t count, std::span<std::uint8_t> data) override {
    if (std::string p = check(lba, count, data.size()); !p.empty()) return p;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = chunks_.find((lba + i) / kChunk);
      std::uint8_t* out = data.data() + std::size_t(i) * 512;
      if (it == chunks_.end())
        std::memset(out, 0, 512);
      else
        std::memcpy(out, it->second.data() + ((lba + i) % kChunk) * 512, 512);
    }
    return {};
  }
  std::string write(std::uint32_t lba, std::uint32_t count,
                    std::span<const std::uint8_t> data) override {
    if (std::string p = check(lba, count, data.size()); !p.empty()) return p;
    ++writes;
    largestWrite = std::max(largestWrite, count);
    for (std::uint32_t i = 0; i < count; ++i) sector(lba + i, data.data() + std::size_t(i) * 512);
    return {};
  }

  // Puts the builder's image at sector 0, as the file-system writer does.
  void put(const TFAT& volume) {
    std::vector<std::uint8_t> chunk(std::size_t(kChunk) * 512);
    for (std::uint32_t s = 0; s < volume.imageSectors(); s += kChunk) {
      const std::uint32_t n = std::min(kChunk, volume.imageSectors() - s);
      volume.ReadSectors(s, std::span(chunk.data(), std::size_t(n) * 512));
      for (std::uint32_t i = 0; i < n; ++i) sector(s + i, chunk.data() + std::size_t(i) * 512);
    }
  }
  // One sector to look at or change.
  std::uint8_t* at(std::uint32_t lba) {
    auto& c = chunks_[lba / kChunk];
    if (c.empty()) c.assign(std::size_t(kChunk) * 512, 0);
    return c.data() + (lba % kChunk) * 512;
  }
  // Sectors [first, first + count) into a sparse file.
  void save(const std::filesystem::path& path, std::uint32_t first, std::uint32_t count) const {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(ftruncate(fd.get(), off_t(count) * 512), 0);
    for (const auto& [index, bytes] : chunks_)
      for (std::uint32_t i = 0; i < kChunk; ++i) {
        const std::uint32_t s = index * kChunk + i;
        if (s < first || s >= first + count) continue;
        WriteAll(fd.get(), bytes.data() + std::size_t(i) * 512, 512, off_t(s - first) * 512);
      }
  }

  // The disk tells its size, as the production's device does.
  std::optional<std::uint64_t> capacitySectors() const override { return sectors_; }

  int writes = 0;
  std::uint32_t largestWrite = 0;

 private:
  static constexpr std::uint32_t kChunk = 128;
  std::string check(std::uint32_t lba, std::uint32_t count, std::size_t bytes) const {
    if (count == 0 || count > maxTransferSectors() || bytes < std::size_t(count) * 512)
      return "bad request";
    if (std::uint64_t(lba) + count > sectors_) return "past the disk";
    return {};
  }
  void sector(std::uint32_t lba, const std::uint8_t* data) { std::memcpy(at(lba), data, 512); }
  std::uint32_t sectors_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> chunks_;
};

// The first partition of the disk as a file, checked with fsck.fat; the
// whole tree copied out with mtools into `out`. Returns what mdir lists
// of the root (the label first).
inline std::string CheckAndExtract(const MemoryDisk& disk, const TFAT& volume,
                                   const std::filesystem::path& work,
                                   const std::filesystem::path& out) {
  const std::filesystem::path part = work / "part.img";
  disk.save(part, kPartitionStart, volume.layout().partitionSectors);
  const std::string fsck = FindTool("fsck.fat"), mcopy = FindTool("mcopy"),
                    mdir = FindTool("mdir");
  EXPECT_FALSE(fsck.empty()) << "dosfstools missing: run scripts/install-deps.sh";
  EXPECT_FALSE(mcopy.empty()) << "mtools missing: run scripts/install-deps.sh";
  const auto f = RunCommand(fsck + " -n -v " + part.string());
  EXPECT_EQ(f.exitCode, 0) << f.output;
  std::filesystem::create_directories(out);
  const auto m = RunCommand("MTOOLS_SKIP_CHECK=1 " + mcopy + " -s -n -m -i " + part.string() +
                            " '::*' " + out.string() + "/");
  EXPECT_EQ(m.exitCode, 0) << m.output;
  const auto d = RunCommand("MTOOLS_SKIP_CHECK=1 " + mdir + " -i " + part.string() + " ::");
  EXPECT_EQ(d.exitCode, 0) << d.output;
  return d.output;
}

}  // namespace kvx::fat::fattest

#pragma once
// Whole 512-byte sectors of a disk by logical address: what the folder copy
// into a FAT volume reads and writes through. Production goes through the
// job's device handle (fat/device_sector_io.h); tests use a memory image.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvx::fat {

class SectorIo {
 public:
  virtual ~SectorIo() = default;
  // `data` holds `count` sectors (count x 512 bytes, count at most
  // maxTransferSectors()). Empty text, or what went wrong.
  virtual std::string read(std::uint32_t lba, std::uint32_t count,
                           std::span<std::uint8_t> data) = 0;
  virtual std::string write(std::uint32_t lba, std::uint32_t count,
                            std::span<const std::uint8_t> data) = 0;
  // The most sectors one read or write may carry.
  virtual std::uint32_t maxTransferSectors() const { return 128; }
  // The sectors the disk holds, where known. A volume whose boot sector
  // claims more is refused before any of its size is trusted.
  virtual std::optional<std::uint64_t> capacitySectors() const { return std::nullopt; }
};

}  // namespace kvx::fat

#pragma once
// Sectors of a produced disk through the job's own device handle: plain
// logical READ(10) and WRITE(10), the commands the file-system writer puts
// the FAT images on the disk with. Needs no mount and no right beyond the
// open device node.

#include "core/device_handle.h"
#include "fat/sector_io.h"

namespace kvx {
struct CommandContext;
}

namespace kvx::fat {

class DeviceSectorIo final : public SectorIo {
 public:
  // `capacitySectors`: the sectors the production laid out for the volume
  // (0: not known); the copy refuses a volume that claims more.
  DeviceSectorIo(CommandContext& commands, DeviceHandle handle, std::uint64_t capacitySectors = 0)
      : commands_(commands), handle_(handle), capacity_(capacitySectors) {}
  std::string read(std::uint32_t lba, std::uint32_t count, std::span<std::uint8_t> data) override;
  std::string write(std::uint32_t lba, std::uint32_t count,
                    std::span<const std::uint8_t> data) override;
  // 64 KiB, as the image writer sends (the command's count byte holds 255).
  std::uint32_t maxTransferSectors() const override { return 128; }
  std::optional<std::uint64_t> capacitySectors() const override {
    return capacity_ != 0 ? std::optional<std::uint64_t>(capacity_) : std::nullopt;
  }

 private:
  CommandContext& commands_;
  DeviceHandle handle_;
  std::uint64_t capacity_;
};

}  // namespace kvx::fat

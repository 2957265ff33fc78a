/*
 * Carries the sector I/O interface onto the job's device handle, turning each request into one
 * disk read or write after a range check and turning a non-zero result into a message.
 */
#include "fat/device_sector_io.h"

#include "device/commands.h"

namespace kvx::fat {
namespace {

constexpr std::uint32_t kTimeout = 5;

std::string Problem(const char* what, std::uint32_t lba, std::uint32_t count, ScsiResult r) {
  // The last sector is computed in 64 bits, so a range ending at the top of the address space
  // prints correctly.
  return std::string("the disk refused to ") + what + " sectors " + std::to_string(lba) + ".." +
         std::to_string(std::uint64_t(lba) + count - 1) + " (result " + std::to_string(r) + ")";
}

}  // namespace

std::string DeviceSectorIo::read(std::uint32_t lba, std::uint32_t count,
                                 std::span<std::uint8_t> data) {
  // Refuses empty requests, more than 128 sectors, and a buffer shorter than count × 512 bytes.
  if (count == 0 || count > maxTransferSectors() || data.size() < std::size_t(count) * 512)
    return "bad sector read request";
  const ScsiResult r = DiskRead(commands_, handle_, lba, count * 512, data, 0, kTimeout);
  return r == 0 ? std::string() : Problem("read", lba, count, r);
}

std::string DeviceSectorIo::write(std::uint32_t lba, std::uint32_t count,
                                  std::span<const std::uint8_t> data) {
  if (count == 0 || count > maxTransferSectors() || data.size() < std::size_t(count) * 512)
    return "bad sector write request";
  const ScsiResult r = DiskWrite(commands_, handle_, lba, count * 512, data, 0, kTimeout);
  return r == 0 ? std::string() : Problem("write", lba, count, r);
}

}  // namespace kvx::fat

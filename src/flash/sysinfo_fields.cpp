/*
 * Keeps the sector's XOR checksum: storing writes the XOR of every other little-endian word into
 * the checksum word, so checking needs only all words to XOR to zero.
 */
#include "flash/sysinfo_fields.h"

namespace kvx::sysinfo {
namespace {
constexpr std::size_t kWords = kSize / 4;
}  // namespace

void StoreChecksum(std::span<std::uint8_t, kSize> sector) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < kWords; ++i)
    if (i != kChecksumWord) x ^= GetLe32(sector, 4 * i);
  PutLe32(sector, kChecksum, x);
}

bool ChecksumHolds(std::span<const std::uint8_t, kSize> sector) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < kWords; ++i) x ^= GetLe32(sector, 4 * i);
  return x == 0;
}

}  // namespace kvx::sysinfo

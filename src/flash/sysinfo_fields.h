#pragma once
// Reading and writing the system-information sector beyond single fields:
// its signature, the system block's bad-page bitmap beside the marks, the
// checksum, and the positions where the sector may sit on the flash. The
// field offsets are in core/sysinfo_layout.h.

#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_order.h"
#include "core/sysinfo_layout.h"

namespace kvx::sysinfo {

inline bool HasSignature(std::span<const std::uint8_t> s) {
  if (s.size() < kSignature.size()) return false;
  for (std::size_t i = 0; i < kSignature.size(); ++i)
    if (s[i] != kSignature[i]) return false;
  return true;
}
// The system block's bad-page bitmap (P/8 bytes, bit i of byte j = page
// 8j + i, 1 = bad) is kept with byte j at offset 464 + j. Up to 128 pages per
// block it ends at 479, right before the marks. With more pages it would run
// into the marks at 480..485, which the controller and the combine read at
// those places, so the marks win: bitmap bytes 16..21 (pages 128..175) are
// not stored, and bytes 22 .. P/8-1 (pages 176 .. P-1) stay at their own
// places 486 .. 464 + P/8 - 1 (at most 495; recordings made before the marks
// were protected put them there too). A reader leaves the pages that are not
// stored as it had them: the combine, whose bitmap starts all bad, keeps
// them bad.
//
// Offset of bitmap byte j in the sector, or nullopt when that byte is not
// stored.
inline std::optional<std::size_t> SysBlockBitmapOffset(std::size_t j) {
  const std::size_t at = kSysBlockBitmap + j;
  if (at >= kBitmapValidMark && at < kMarksEnd) return std::nullopt;
  return at;
}
inline void PutSysBlockBitmap(std::span<std::uint8_t> sector,
                              std::span<const std::uint8_t> bitmap) {
  for (std::size_t j = 0; j < bitmap.size(); ++j)
    if (const auto at = SysBlockBitmapOffset(j)) sector[*at] = bitmap[j];
}
// Bytes that are not stored keep what `bitmap` holds.
inline void GetSysBlockBitmap(std::span<const std::uint8_t> sector,
                              std::span<std::uint8_t> bitmap) {
  for (std::size_t j = 0; j < bitmap.size(); ++j)
    if (const auto at = SysBlockBitmapOffset(j)) bitmap[j] = sector[*at];
}

// Stores in word 2 the XOR of the other 127 little-endian words, so that
// all 128 words XOR to zero.
void StoreChecksum(std::span<std::uint8_t, kSize> sector);
bool ChecksumHolds(std::span<const std::uint8_t, kSize> sector);

// The positions where the system information may sit: sweep r = 0..4 takes
// 512 positions with step 32 << r, continuing from where the last sweep
// stopped; each position p also allows p + 1.
template <typename F>
bool ForEachSystemPosition(F&& probe) {
  std::uint32_t page = 0;
  for (int r = 0; r < 5; ++r)
    for (int i = 0; i < 512; ++i, page += 32u << r)
      if (probe(page) || probe(page + 1)) return true;
  return false;
}

}  // namespace kvx::sysinfo

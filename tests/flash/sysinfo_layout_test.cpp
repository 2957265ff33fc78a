// The tail of the system-information sector: the table blocks, the system
// block's bad-page bitmap and the three marks must never share a byte, for
// any page count per block a flash type may have.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "flash/sysinfo_fields.h"

namespace kvx {
namespace {

TEST(SysInfoLayout, NoFieldOverlapsAnotherForAnyPageCount) {
  for (std::uint32_t P = 8; P <= 256; P += 8) {
    SCOPED_TRACE("pages per block " + std::to_string(P));
    const std::size_t R = P / 8;
    std::map<std::size_t, std::string> owner;
    auto claim = [&](std::size_t from, std::size_t width, const std::string& name) {
      for (std::size_t at = from; at < from + width; ++at) {
        ASSERT_LT(at, sysinfo::kSize) << name;
        const auto [it, fresh] = owner.emplace(at, name);
        EXPECT_TRUE(fresh) << "byte " << at << " is both " << it->second << " and " << name;
      }
    };
    claim(sysinfo::kSysBlock, 2, "system block");
    claim(sysinfo::kTableBitmapPage, 1, "table bitmap page");
    claim(sysinfo::kZoneCountMinus1, 1, "zone count");
    claim(sysinfo::kTableBlocks, 20, "table blocks");
    claim(sysinfo::kBitmapValidMark, 2, "0x8888 mark");
    claim(sysinfo::kRawBitmapMark, 2, "0x0728 mark");
    claim(sysinfo::kCombinedMark, 2, "0x1688 mark");
    std::size_t stored = 0;
    for (std::size_t j = 0; j < R; ++j)
      if (const auto at = sysinfo::SysBlockBitmapOffset(j)) {
        claim(*at, 1, "bitmap byte " + std::to_string(j));
        ++stored;
      }
    // Only the bytes under the marks (pages 128..175) have no place.
    EXPECT_EQ(stored, R - std::min<std::size_t>(6, R > 16 ? R - 16 : 0));

    // Written over the marks and read back: the marks stay, every stored
    // byte comes back, a byte that has no place keeps the reader's value.
    std::array<std::uint8_t, sysinfo::kSize> sector{};
    PutLe16(sector, sysinfo::kBitmapValidMark, sysinfo::kBitmapValid);
    PutLe16(sector, sysinfo::kRawBitmapMark, sysinfo::kRawBitmap);
    PutLe16(sector, sysinfo::kCombinedMark, sysinfo::kCombined);
    std::vector<std::uint8_t> written(R);
    for (std::size_t j = 0; j < R; ++j) written[j] = std::uint8_t(0x11 * (j % 15 + 1));
    sysinfo::PutSysBlockBitmap(sector, written);
    EXPECT_EQ(GetLe16(sector, sysinfo::kBitmapValidMark), sysinfo::kBitmapValid);
    EXPECT_EQ(GetLe16(sector, sysinfo::kRawBitmapMark), sysinfo::kRawBitmap);
    EXPECT_EQ(GetLe16(sector, sysinfo::kCombinedMark), sysinfo::kCombined);
    std::vector<std::uint8_t> read(R, 0xFF);
    sysinfo::GetSysBlockBitmap(sector, read);
    for (std::size_t j = 0; j < R; ++j)
      EXPECT_EQ(read[j], sysinfo::SysBlockBitmapOffset(j) ? written[j] : 0xFF) << "byte " << j;
  }
}

}  // namespace
}  // namespace kvx

// The firmware's reading of a raw bad-page bitmap whose per-block bytes do
// not fill a page exactly: the bytes of one block run from one page into the
// next, and the last, partial page is not stored at all.
#include <gtest/gtest.h>

#include "sim/logical_map.h"
#include "sim/sim_unit.h"
#include "sim_test_util.h"

namespace kvx::sim::test {
namespace {

struct RawCase {
  std::uint32_t pages;     // per block
  std::uint32_t crossing;  // the block whose bytes start on bitmap page 0 and end on page 1
};
void PrintTo(const RawCase& c, std::ostream* os) {
  *os << c.pages << " pages per block";
}

class SimRawBitmap : public ::testing::TestWithParam<RawCase> {};

TEST_P(SimRawBitmap, ABlockWhoseBytesCrossAPageKeepsItsBadPages) {
  const RawCase& rc = GetParam();
  const std::uint32_t P = rc.pages, R = P / 8, blocks = 512;
  Rig rig(SmallDisk(1, blocks, P, 4));
  FormatPlan f = SimplePlan(rig.geo, 2, 100);  // data blocks 2..201, 98 counted per zone
  f.rawBitmap = true;
  for (auto& z : f.zones) z.good = P - 2;
  // Bad pages in the first and in the last byte of each block's record: for
  // the crossing block one lies on bitmap page 0 and one on page 1.
  const std::uint32_t probes[] = {rc.crossing - 1, rc.crossing, rc.crossing + 1, 40};
  for (std::uint32_t b : probes) {
    std::vector<std::uint8_t> rec(R, 0);
    rec[0] = std::uint8_t(1u << (b % 8));
    rec[R - 1] = 0x80;  // page P - 1
    f.badPages[b] = rec;
  }
  ASSERT_LT(rc.crossing * R % 2048, 2048u);
  ASSERT_GT(rc.crossing * R % 2048 + R, 2048u) << "the case must cross a page";
  WriteFormat(rig, f);

  std::string why;
  const auto map = rig.sim->disk(0).withUnit(
      [&](SimUnit& u) { return LogicalMap::Read(dynamic_cast<ControllerUnit&>(u).nand(), &why); });
  ASSERT_TRUE(map) << why;
  for (std::uint32_t b : probes) EXPECT_EQ(map->record(b), f.record(b)) << "block " << b;
  // Every counted block lies within the stored pages and reads its own record.
  for (const auto& z : f.zones)
    for (std::uint32_t e = 0; e < z.counted; ++e)
      ASSERT_EQ(map->record(z.entries[e]), f.record(z.entries[e])) << "block " << z.entries[e];
}

// 96, 136 and 176 pages: 12, 17 and 22 bytes per block, which do not divide
// a 2048-byte page.
INSTANTIATE_TEST_SUITE_P(PageCounts, SimRawBitmap,
                         ::testing::Values(RawCase{96, 170}, RawCase{136, 120}, RawCase{176, 93}),
                         [](const auto& info) { return "P" + std::to_string(info.param.pages); });

}  // namespace
}  // namespace kvx::sim::test

/*
 * Tests the bad-block scan against a simulated controller that answers block scans from defect
 * tables and logs every erase and scan request. The fixture sizes the geometry, the
 * one-bit-per-page bitmap and the retired-block map. Each scan() call hands a fresh job to
 * ScanBadBlocks. Tests then read the logged requests, the bitmap, the good-page lists in the
 * bookkeeping and the port's display bar. Across the tests, a scan runs passes of two sub-passes
 * over every block that is neither retired nor forced, and stops on clean passes, on the level's
 * pass limit, on a failure or on a cancel.
 */
#include "flash/bad_block_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/byte_order.h"
#include "engine/port_records.h"
#include "engine/station.h"

namespace kvx {
namespace {

// A controller running the scan firmware: answers erases and block scans
// from a defect table, and records what it was asked.
class ScanFirmware : public DeviceAccess {
 public:
  struct Scan {
    std::uint8_t chip;
    std::uint32_t firstPage;
    std::uint8_t pages, pass, ecc, invert;
    std::uint32_t seedA, seedB;
  };
  // Geometry used to turn firstPage into a block number; prepare() keeps it equal to the fixture's
  // geometry.
  std::uint32_t blockPerChip = 16, pagePerBlock = 64;
  // (chip, block) -> pages always bad; pages bad only with invert 1.
  std::map<std::pair<int, std::uint32_t>, std::set<int>> bad, badWhenInverted;
  std::vector<Scan> scans;
  // Keyed by chip and by block number within the chip, so a block erased twice shows a count of 2.
  std::map<std::pair<int, std::uint32_t>, int> erases;  // per block
  // Scans numbered above this fail: with 3, the fourth request fails, because scans.size() is
  // already 4 when it is checked. -1 turns failures off.
  ScsiResult failScansFrom = -1;                        // scan number that fails
  // Runs after each scan is logged and before it is answered; tests use it to clear Running in the
  // middle of a scan.
  std::function<void()> onScan;

  DeviceHandle open(const std::string&) override { return 1; }
  void close(DeviceHandle) override {}
  ScsiResult send(DataDirection, DeviceHandle, const Cdb& c, void* buffer, std::uint32_t length,
                  std::uint8_t, std::uint32_t) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Erase request: start block big-endian at byte 1, count at byte 5, chip at byte 9; each block
    // in the run has its counter raised.
    if (c[0] == op::kEraseBlocks) {
      const std::uint32_t first = GetBe32(c, 1), count = GetBe32(c, 5);
      for (std::uint32_t b = first; b < first + count; ++b) ++erases[{c[9], b}];
      std::fill(out, out + length, 0);
      return 0;
    }
    // Any opcode besides erase and scan gets a sense result instead of data.
    if (c[0] != op::kFirmwareScan) return PackSense(5, 0x20, 0);
    // Scan request: first page big-endian at byte 1, page count at 5, chip at 7. Byte 6 packs the
    // pass (top three bits), the ECC level (bits 2 to 4) and invert (bit 0). seedA is
    // little-endian at 8..11 and seedB big-endian at 12..15.
    Scan s{c[7], GetBe32(c, 1), c[5], std::uint8_t(c[6] >> 5), std::uint8_t((c[6] >> 2) & 7),
           std::uint8_t(c[6] & 1), std::uint32_t(c[8] | c[9] << 8 | c[10] << 16 | c[11] << 24),
           GetBe32(c, 12)};
    scans.push_back(s);
    if (onScan) onScan();
    if (failScansFrom >= 0 && int(scans.size()) > failScansFrom) return PackSense(3, 0x11, 0);
    std::fill(out, out + length, 0);
    // Defects are looked up by the block holding the first page. The reply has one bit per page,
    // bit p%8 of byte p/8, so page 63 sets bit 7 of byte 7.
    const std::pair<int, std::uint32_t> key{s.chip, s.firstPage / pagePerBlock};
    auto mark = [&](const std::set<int>& pages) {
      for (int p : pages) out[p / 8] |= std::uint8_t(1 << (p % 8));
    };
    if (auto it = bad.find(key); it != bad.end()) mark(it->second);
    // Weak pages show up only in requests whose invert bit is set.
    if (auto it = badWhenInverted.find(key); it != badWhenInverted.end() && s.invert)
      mark(it->second);
    return 0;
  }
};

// Both entry points return 0 at once; Station only needs a sequence object in order to be built.
class NoSequence : public ProductionSequence {
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(1, 16, 64); }
  // Resets the geometry, the record, the bitmap and the retired map. It leaves fw's defect tables,
  // fw's log and opts (except orderSeed) untouched, so tests that rescan clear those themselves.
  // Seed 42 fixes the visiting order.
  void prepare(std::uint32_t chips, std::uint32_t blocks, std::uint32_t pages) {
    g = {chips, blocks, pages, 4, 4};
    fw.blockPerChip = blocks;
    fw.pagePerBlock = pages;
    rec().hDevice = 1;
    rec().Running = 1;
    rec().BadPages = 0;
    rec().BadPageBitmap.assign(g.totalPages() / 8, 0);
    retired = BadBlockMap(g.totalBlocks());
    opts.orderSeed = 42;
  }
  FORMATINFO& rec() { return PortRecords::Of(station, 0); }
  // Each call hangs a new "disk" root on the bad-page tree and rebuilds the job from the current
  // record.
  std::int32_t scan() {
    PortJob job = PortRecords::JobOf(station, 0, rec());
    rec().BadBlkNode = station.badPageTree().addRoot(0, "disk");
    return ScanBadBlocks(job, g, retired, bk, opts);
  }
  // Walks the log one sub-pass at a time and counts the sub-passes. This assumes every sub-pass
  // scans every block once, so it fits only when nothing is retired or forced. The first scan of
  // each sub-pass must carry the generator's first two values, which shows the pattern restarts
  // per sub-pass.
  std::uint32_t firstScansOfSubPasses() const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < fw.scans.size(); i += g.totalBlocks()) {
      EXPECT_EQ(fw.scans[i].seedB, 0x000011D7u) << i;
      EXPECT_EQ(fw.scans[i].seedA, 0xE26BC5FDu) << i;
      ++n;
    }
    return n;
  }

  ScanFirmware fw;
  NoSequence sequence;
  FixedAnswerOperator op{true};
  // Declared after fw, sequence and op, so those members are built before the station that is
  // given them.
  Station station{fw, sequence, op, Language::English};
  FlashGeometry g;
  BadBlockMap retired;
  FlashBookkeeping bk;
  ScanOptions opts;
};

// The scan sends the first value as seedB and the second as seedA; reset() restarts the sequence
// from its first value.
TEST(PatternGenerator, FirstValues) {
  PatternGenerator p;
  EXPECT_EQ(p.next(), 0x000011D7u);
  EXPECT_EQ(p.next(), 0xE26BC5FDu);
  EXPECT_EQ(p.next(), 0xD8BA530Eu);
  EXPECT_EQ(p.next(), 0x8572D25Eu);
  p.reset();
  EXPECT_EQ(p.next(), 0x000011D7u);
}

// The same seed repeats the order, another seed changes it, and no index appears twice among the
// 32768.
TEST(VisitingOrder, IsAPermutationAndDependsOnTheSeed) {
  const auto a = VisitingOrder(32768, 1), b = VisitingOrder(32768, 2);
  std::vector<bool> seen(32768, false);
  for (auto x : a) {
    ASSERT_FALSE(seen[x]);
    seen[x] = true;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(a, VisitingOrder(32768, 1));
}

// Level 5 would allow more passes, but one clean pass is wanted, so the first pass ends the scan.
// Its two sub-passes send pass numbers 2 and 3.
TEST_F(ScanTest, CleanFlashStopsAfterOnePassWhateverTheLevel) {
  opts.scanLevelIndex = 5;
  opts.scanCount = 1;
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(fw.scans.size(), 2u * 16) << "one pass of two sub-passes";
  EXPECT_EQ(firstScansOfSubPasses(), 2u);
  EXPECT_EQ(fw.scans[0].pass, 2);
  EXPECT_EQ(fw.scans[16].pass, 3);
  EXPECT_EQ(fw.scans[0].invert, 0) << "the first pass sends invert 0";
  // List 63 holds blocks with all 64 pages good.
  EXPECT_EQ(bk.BlockLists[63].length(), 16u);
  EXPECT_EQ(rec().BadPages, 0u);
}

TEST_F(ScanTest, WeakPagesAreFoundInThePassesWhereTheyFail) {
  opts.scanLevelIndex = 3;  // up to 4 passes
  opts.scanCount = 2;
  opts.listWhileFormatting = true;
  fw.bad[{0, 3}] = {5};
  fw.badWhenInverted[{0, 9}] = {0, 63};  // fails only in odd passes
  EXPECT_EQ(scan(), 0);
  // Pass 1 (invert 0) finds page 5 of block 3; pass 2 (invert 1) finds the
  // weak pages of block 9. Both are found in the first sub-pass, which does
  // not reset the clean-pass count, so every block has two clean passes
  // after pass 2 and the scan stops there.
  EXPECT_EQ(rec().BadPages, 3u);
  EXPECT_EQ(fw.scans.size(), 2u * 2 * 16);
  EXPECT_EQ(firstScansOfSubPasses(), 4u);
  EXPECT_TRUE(PageBad(rec().BadPageBitmap, 3 * 64 + 5));
  EXPECT_TRUE(PageBad(rec().BadPageBitmap, 9 * 64 + 63));
  // Lists are indexed by good pages minus one: block 3 with one bad page goes to 62, block 9 with
  // two bad pages goes to 61.
  ASSERT_EQ(bk.BlockLists[62].length(), 1u);
  EXPECT_EQ(bk.BlockLists[61].length(), 1u);
  const auto nodes = station.badPageTree().snapshot();
  ASSERT_EQ(nodes.size(), 1u);
  // With listWhileFormatting, each bad page adds one line under the single root, so there are
  // three lines.
  ASSERT_EQ(nodes[0].lines.size(), 3u);
  EXPECT_EQ(nodes[0].lines[0].text, "Chip:0  Block:3  Page:5 Is Bad Page");
}

TEST_F(ScanTest, PassLimitAndScanCountZero) {
  fw.bad[{0, 1}] = {1};
  opts.scanCount = 9;
  opts.scanLevelIndex = 1;
  EXPECT_EQ(scan(), 0);
  // Block 1's page fails in every pass, so level 1's limit of two passes ends the scan long before
  // nine clean passes.
  EXPECT_EQ(fw.scans.size(), 2u * 2 * 16) << "the level allows two passes";
  fw.scans.clear();
  prepare(1, 16, 64);
  // prepare() keeps fw.bad, so block 1 still fails; even so, scanCount 0 stops after one pass.
  opts.scanCount = 0;
  opts.scanLevelIndex = 7;
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(fw.scans.size(), 2u * 16);
}

TEST_F(ScanTest, NearlyDeadBlockIsRetiredAndNotScannedAgain) {
  std::set<int> pages;
  // With 57 of 64 pages bad, the whole block is marked and retired after its first scan and is
  // left out of every later sub-pass.
  for (int p = 0; p < 57; ++p) pages.insert(p);
  fw.bad[{0, 4}] = pages;
  opts.scanCount = 3;
  opts.scanLevelIndex = 9;
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(rec().BadPages, 57u) << "only the reported pages count";
  EXPECT_EQ(CountBadPages(rec().BadPageBitmap, 4, 64), 64u);
  EXPECT_TRUE(retired.test(4));
  int visitsOf4 = 0;
  for (const auto& s : fw.scans) visitsOf4 += s.firstPage == 4 * 64;
  EXPECT_EQ(visitsOf4, 1);
  // Pass 1: 16 scans, then 15 in its second sub-pass; passes 2 and 3 scan
  // the 15 others twice each; three clean passes, then it stops.
  EXPECT_EQ(fw.scans.size(), 16u + 15 + 2 * 2 * 15);
  for (const auto& list : bk.BlockLists)
    for (auto b : list) EXPECT_NE(b, 4);
}

TEST_F(ScanTest, OddPagesBlockModeAndForcedRange) {
  opts.oddPageAllBad = true;
  EXPECT_EQ(scan(), 0);
  // oddPageAllBad marks every odd page: 32 per block, 512 in all, and every block lands in list
  // 31.
  EXPECT_EQ(rec().BadPages, 16u * 32);
  EXPECT_EQ(bk.BlockLists[31].length(), 16u);

  prepare(1, 32, 64);
  opts.oddPageAllBad = false;
  // Blocks 10..19 are marked bad (10 × 64 pages) and never scanned. Block mode drops block 2 from
  // the good list for its one bad page, yet only that page is counted, giving 641.
  opts.fromBlock = "10";
  opts.toBlock = "19";
  fw.bad[{0, 2}] = {7};
  opts.blockMode = true;
  fw.scans.clear();
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(rec().BadPages, 10u * 64 + 1);
  EXPECT_EQ(bk.BlockLists[63].length(), 32u - 10 - 1) << "block mode drops block 2 too";
  for (const auto& s : fw.scans) EXPECT_FALSE(s.firstPage >= 10 * 64 && s.firstPage < 20 * 64);

  prepare(1, 32, 64);
  // fromBlock is still "10" here; an end of "0" alone switches the range off, so all 32 blocks are
  // scanned in both sub-passes.
  opts.toBlock = "0";
  opts.blockMode = false;
  fw.bad.clear();
  fw.scans.clear();
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(fw.scans.size(), 2u * 32) << "\"0\" switches the forced range off";
}

TEST_F(ScanTest, ForcedRangeThatIsNoNumberEndsRed) {
  // The start contains a letter, so the scan fails before any block scan and the bar turns red.
  opts.fromBlock = "1O0";
  opts.toBlock = "200";
  EXPECT_NE(scan(), 0);
  EXPECT_TRUE(fw.scans.empty());
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Red);
}

// A clean flash, two clean passes wanted, up to six passes: the forced
// blocks are never scanned and never hold the scan for their clean passes,
// and bad pages at 99% of the flash end the scan after the pass.
TEST_F(ScanTest, ForcedRangeIsNotScannedAndLeftOutOfTheStopRule) {
  struct Case {
    const char* name;
    std::uint32_t blocks;
    const char* from;
    const char* to;
    bool forcedBad;
    std::uint32_t firstForced, lastForced;
    std::uint32_t badPages, scans;
  };
  // Scans are passes × sub-passes × unforced blocks, e.g. 2 × 2 × (16 − 4) = 48. In the last case
  // 199 of 200 blocks are forced bad: block 199 is scanned once per sub-pass, and the scan stops
  // after one pass.
  const Case cases[] = {
      {"marked bad", 16, "10", "13", true, 10, 13, 4 * 64, 2 * 2 * 12},
      {"an empty start is block 0", 16, "", "3", true, 0, 3, 4 * 64, 2 * 2 * 12},
      {"left alone as good", 16, "10", "13", false, 10, 13, 0, 2 * 2 * 12},
      {"99% of the pages bad: one pass", 200, "0", "198", true, 0, 198, 199 * 64, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(1, c.blocks, 64);
    fw.scans.clear();
    opts.fromBlock = c.from;
    opts.toBlock = c.to;
    opts.forcedBad = c.forcedBad;
    opts.scanCount = 2;
    opts.scanLevelIndex = 5;
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(rec().BadPages, c.badPages);
    EXPECT_EQ(fw.scans.size(), c.scans);
    for (const auto& s : fw.scans) {
      const std::uint32_t block = s.firstPage / 64;
      EXPECT_FALSE(c.firstForced <= block && block <= c.lastForced) << "scanned block " << block;
    }
  }
}

TEST_F(ScanTest, EraseCoversEveryBlockOnceWhenChipsAreNotMultiplesOf64) {
  // With 100 blocks per chip, the erase log must hold 200 entries, each erased once, with block
  // numbers local to each chip.
  prepare(2, 100, 16);
  EXPECT_EQ(scan(), 0);
  ASSERT_EQ(fw.erases.size(), 200u);
  for (const auto& [block, count] : fw.erases) {
    EXPECT_LT(block.second, 100u);
    EXPECT_EQ(count, 1) << block.first << ":" << block.second;
  }
  // Blocks of chip 1 are scanned on chip 1 at their page address within it.
  bool sawChip1 = false;
  for (const auto& s : fw.scans) {
    if (s.chip != 1) continue;
    sawChip1 = true;
    EXPECT_LT(s.firstPage, 100u * 16);
  }
  EXPECT_TRUE(sawChip1);
}

TEST_F(ScanTest, FailedBlockScanAndStop) {
  // The fourth scan fails, so the scan returns kScanError and shows its error text on a red bar.
  fw.failScansFrom = 3;
  EXPECT_EQ(scan(), msg::kScanError);
  EXPECT_EQ(station.display(0).snapshot().text, "Error while scaning flash ");
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Red);

  prepare(1, 16, 64);
  fw.failScansFrom = -1;
  fw.scans.clear();
  // Running is cleared during the fifth scan and no sixth scan follows; the bar shows Cancel in
  // purple.
  fw.onScan = [&] {
    if (fw.scans.size() == 5) rec().Running = 0;
  };
  EXPECT_EQ(scan(), msg::kCancel);
  EXPECT_EQ(fw.scans.size(), 5u);
  EXPECT_EQ(station.display(0).snapshot().text, "Cancel");
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Purple);
}

TEST_F(ScanTest, EccLevelAndProgressText) {
  opts.eccLevel = 5;
  // 187 seconds shows as 0:3:7 (3 × 60 + 7). The "$p%" in the text is left as it is, and the ECC
  // level travels in bits 2 to 4 of byte 6.
  rec().ElapsedSeconds = 187;
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(fw.scans[0].ecc, 5);
  EXPECT_EQ(station.display(0).snapshot().text,
            " Scaning......Total: 16  BadPages: 0  ...Progress: $p%... 0:3:7");
}

}  // namespace
}  // namespace kvx

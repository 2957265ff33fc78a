// Bad pages recorded by single-package productions, read back for every
// kind of page count per block: by the combine's reader, by the simulated
// firmware on the single disks, and by the simulated firmware on the
// combined disk (whose raw bitmap does not pad its pages).
// Page counts whose records do not fill a page exactly (96, 136, 192) pad
// every bitmap page; page counts above 128 put the system block's bitmap
// next to the marks of the system information.

#include <gtest/gtest.h>

#include <set>

#include "core/flash_geometry.h"
#include "e2e/e2e_station.h"
#include "e2e/rework.h"
#include "engine/port_records.h"
#include "flash/recorded_bad_blocks.h"
#include "sim/format_plan.h"
#include "sim/logical_map.h"
#include "sim/sim_unit.h"

namespace kvx::e2e {
namespace {

constexpr int kA = 0, kB = 1, kC = 2;
constexpr int kMpcsLevel = 3;  // of four levels
constexpr std::uint32_t kBlocks = 256, kSectors = 4;

// One package's defects: a factory bad block, 40 blocks with one bad page and
// 10 with two. The damaged blocks sit high in the package, so their records
// come late in the zone tables, on the second bitmap page or later.
struct PackageDefects {
  std::uint32_t factoryBad;
  std::uint32_t oneBad, twoBad;  // first block of each run
  std::uint32_t salt;

  std::set<std::uint32_t> badPages(std::uint32_t b, std::uint32_t P) const {
    if (b == factoryBad) {
      std::set<std::uint32_t> all;
      for (std::uint32_t q = 0; q < P; ++q) all.insert(q);
      return all;
    }
    if (b >= oneBad && b < oneBad + 40) return {(b * 37 + salt) % P};
    if (b >= twoBad && b < twoBad + 10) return {(b * 37 + salt) % P, (b * 11 + salt + 1) % P};
    return {};
  }
  void addTo(sim::Defects& d, std::uint32_t P, std::uint32_t firstBlock) const {
    d.factoryBadBlocks.push_back(firstBlock + factoryBad);
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      if (b == factoryBad) continue;
      for (std::uint32_t q : badPages(b, P))
        d.weakPages.push_back({firstBlock + b, q, 0xFF, -1, 0});
    }
  }
};
const PackageDefects kPackages[2] = {{17, 130, 200, 3}, {33, 100, 220, 8}};

// Two single-package disks A and B of P pages per block and the two-package
// disk C that receives their packages.
struct Bench {
  explicit Bench(std::uint32_t pages) : P(pages), s(MakeSim(pages)) {
    DemoSettings(s.station.config(), kBlocks, P, kSectors);
    s.sim->unplug(kC);
  }
  static std::unique_ptr<Simulator> MakeSim(std::uint32_t P) {
    sim::DiskSpec a = ControllerDisk(), b = ControllerDisk(), c = ControllerDisk(2);
    for (sim::DiskSpec* d : {&a, &b, &c}) d->geometry.pagesPerBlock = P;
    kPackages[0].addTo(a.defects, P, 0);
    kPackages[1].addTo(b.defects, P, 0);
    c.defects.factoryBadBlocks = {kPackages[0].factoryBad, kBlocks + kPackages[1].factoryBad};
    return SimOf({a, b, c});
  }
  void moveThePackages() { MovePackages(s, kA, kB, kC); }
  std::optional<sim::LogicalMap> simulatorReading(int disk, std::string* why) {
    return s.sim->disk(disk).withUnit([&](sim::SimUnit& u) {
      return sim::LogicalMap::Read(dynamic_cast<sim::ControllerUnit&>(u).nand(), why);
    });
  }

  // What package `pkg` recorded for its block b: its bad pages; for more than
  // 128 pages, its system block's pages 128..175, which the system
  // information has no room for, are not recorded and read as bad.
  std::vector<std::uint8_t> expected(int pkg, std::uint32_t b) const {
    std::vector<std::uint8_t> r(P / 8, 0);
    for (std::uint32_t q : kPackages[pkg].badPages(b, P)) r[q / 8] |= std::uint8_t(1u << (q % 8));
    if (P > 128 && b == sysBlock[pkg])
      for (std::uint32_t q = 128; q < std::min(P, 176u); ++q) r[q / 8] |= std::uint8_t(1u << (q % 8));
    return r;
  }

  // A flash of more pages per block than the scan can count (its page count
  // is a byte) is never produced on a single-package disk by this station;
  // its packages carry recordings written here from the format description
  // (the simulator tests' own writer), as another station would leave them:
  // system block 0, table block 1, zone 0 the undamaged blocks, zone 1 the
  // damaged ones.
  void writeRecording(int pkg) {
    const PackageDefects& d = kPackages[pkg];
    sim::test::FormatPlan f;
    f.P = P, f.E = f.S = kSectors, f.blocksPerChip = f.totalBlocks = kBlocks;
    sim::test::FormatPlan::Zone whole, damaged;
    whole.good = P, damaged.good = P - 2;
    for (std::uint32_t b = 2; b < kBlocks; ++b) {
      if (b == d.factoryBad) continue;
      if (d.badPages(b, P).empty()) {
        whole.entries.push_back(b);
        continue;
      }
      damaged.entries.push_back(b);
      f.badPages[b] = expected(pkg, b);
    }
    whole.counted = std::uint32_t(whole.entries.size()) - 6;
    damaged.counted = std::uint32_t(damaged.entries.size()) - 4;
    f.zones = {whole, damaged};
    const std::uint32_t pageBytes = kSectors * 512;
    auto put = [&](std::uint32_t pageAddress, std::vector<std::uint8_t> data) {
      data.resize(pageBytes, 0xFF);
      ASSERT_TRUE(s.sim->editPage(pkg, 0, pageAddress, [&](std::span<std::uint8_t> raw) {
        for (std::uint32_t k = 0; k < kSectors; ++k)
          std::copy_n(data.begin() + k * 512, 512, raw.begin() + k * sim::kRawBytes);
      }));
    };
    put(0, sim::test::BuildSysInfo(f));
    put(1, {std::uint8_t(whole.counted), std::uint8_t(damaged.counted), std::uint8_t(P - 1),
            std::uint8_t(P - 3)});
    put(2, std::vector<std::uint8_t>(P / 8, 0));  // table block 1: every page good
    put(3, sim::test::CodeImage(f.codeSectors));  // the firmware boots from it at power-on
    const auto pages = sim::test::TablePages(f);
    for (std::uint32_t q = 0; q < pages.size(); ++q) put(P + q, pages[q]);
  }

  std::uint32_t P;
  SimStation s;
  std::uint32_t sysBlock[2] = {0, 0};
};

std::string Pages(std::span<const std::uint8_t> record) {
  std::string out;
  for (std::size_t q = 0; q < record.size() * 8; ++q)
    if ((record[q / 8] >> (q % 8)) & 1) out += " " + std::to_string(q);
  return out.empty() ? " none" : out;
}

class RecordedRoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RecordedRoundTrip, BadPagesReadAsTheyWereWritten) {
  Bench w(GetParam());
  const std::uint32_t P = w.P, R = P / 8;
  const bool produced = P <= kScanMaxPagePerBlock;
  if (produced) {
    w.s.produce();
  } else {
    w.s.discovery.RefreshPorts();
    w.writeRecording(kA);
    w.writeRecording(kB);
  }
  for (int pkg : {kA, kB}) {
    SCOPED_TRACE("single-package disk " + std::to_string(pkg));
    const auto si = ReadSystemInformation(*w.s.sim, pkg, 0);
    ASSERT_EQ(si.size(), 512u);
    w.sysBlock[pkg] = GetBe16(si, sysinfo::kSysBlock);
    if (produced) {
      const FORMATINFO& rec = PortRecords::Of(w.s.station, pkg);
      ASSERT_EQ(rec.LastResult, 0) << w.s.station.display(pkg).snapshot().text;
      EXPECT_EQ(rec.BadPages, P + 40 + 2 * 10) << "the scan found every defect";
      // The marks stay where the controller reads them.
      EXPECT_EQ(GetLe16(si, sysinfo::kBitmapValidMark), sysinfo::kBitmapValid);
      EXPECT_EQ(GetLe16(si, sysinfo::kRawBitmapMark), 0) << "per-entry records";
      EXPECT_EQ(GetLe16(si, sysinfo::kCombinedMark), 0);
    }

    // The simulated firmware reads the per-entry records on its own.
    std::string why;
    const auto map = w.simulatorReading(pkg, &why);
    ASSERT_TRUE(map) << why;
    std::uint32_t damaged = 0;
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      const auto record = map->record(b);
      if (record.empty()) continue;
      const auto want = w.expected(pkg, b);
      EXPECT_EQ(record, want) << "block " << b << " read with bad pages" << Pages(record)
                              << ", recorded" << Pages(want);
      damaged += !kPackages[pkg].badPages(b, P).empty();
    }
    EXPECT_GE(damaged, 40u) << "the damaged blocks are counted data blocks";
  }

  w.moveThePackages();
  {
    SCOPED_TRACE("the combine's reader");
    FORMATINFO& c = PortRecords::Of(w.s.station, kC);
    const FlashGeometry g{2, kBlocks, P, kSectors, kSectors};
    c.Running = 1;
    c.BadPageBitmap.assign(g.totalPages() / 8, 0xFF);
    FlashBookkeeping bk;
    PortJob job = PortRecords::JobOf(w.s.station, kC, c);
    ASSERT_EQ(ReadRecordedBadBlocks(job, g, bk, false), 0);
    int wrong = 0;
    for (int pkg : {kA, kB})
      for (std::uint32_t b = 0; b < kBlocks; ++b) {
        const std::uint32_t at = (std::uint32_t(pkg) * kBlocks + b) * R;
        const std::span<const std::uint8_t> got(c.BadPageBitmap.data() + at, R);
        auto want = w.expected(pkg, b);
        if (b == kPackages[pkg].factoryBad) want.assign(R, 0xFF);
        if (std::equal(got.begin(), got.end(), want.begin()) || ++wrong > 5) continue;
        ADD_FAILURE() << "package " << pkg << " block " << b << " read with bad pages" << Pages(got)
                      << ", recorded" << Pages(want);
      }
    EXPECT_EQ(wrong, 0);
    std::vector<std::uint8_t>().swap(c.BadPageBitmap);
  }

  w.s.station.options().scanLevelIndex = kMpcsLevel;
  w.s.station.StartAll();
  w.s.station.WaitForIdle();
  const FORMATINFO& c = PortRecords::Of(w.s.station, kC);
  ASSERT_EQ(c.LastResult, 0) << w.s.station.display(kC).snapshot().text;
  const auto si = ReadSystemInformation(*w.s.sim, kC, 0);
  ASSERT_EQ(si.size(), 512u);
  EXPECT_EQ(GetLe16(si, sysinfo::kBitmapValidMark), sysinfo::kBitmapValid);
  EXPECT_EQ(GetLe16(si, sysinfo::kRawBitmapMark), sysinfo::kRawBitmap);
  EXPECT_EQ(GetLe16(si, sysinfo::kCombinedMark), sysinfo::kCombined)
      << "a second combine must find the mark";

  // The simulated firmware reads the combined disk's raw bitmap: a block's
  // bytes may run from one page into the next; bytes past the stored pages
  // read as good, so a block with a bad page there is no data block and every
  // data block reads the bad pages its package recorded.
  std::string why;
  const auto map = w.simulatorReading(kC, &why);
  ASSERT_TRUE(map) << why;
  std::uint32_t compared = 0;
  for (std::uint32_t b = 0; b < 2 * kBlocks; ++b) {
    const auto record = map->record(b);
    if (record.empty()) continue;
    const auto want = w.expected(int(b / kBlocks), b % kBlocks);
    EXPECT_EQ(record, want) << "block " << b << " read with bad pages" << Pages(record)
                            << ", recorded" << Pages(want);
    ++compared;
  }
  EXPECT_GT(compared, kBlocks) << "both packages hold data blocks";
}

// Records that fill a bitmap page exactly (32, 64, 128, 256), records that
// leave a pad at the end of each bitmap page (96, 136, 176, 192, 248), a
// system block bitmap that meets the marks (136 and more), the largest page
// count a scan can count (248) and the largest a flash type may have (256).
INSTANTIATE_TEST_SUITE_P(PageCounts, RecordedRoundTrip,
                         ::testing::Values(32u, 64u, 96u, 128u, 136u, 176u, 192u, 248u, 256u),
                         [](const auto& info) { return "P" + std::to_string(info.param); });

}  // namespace
}  // namespace kvx::e2e

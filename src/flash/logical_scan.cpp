/*
 * Tests the logical disk for bad pages with a pattern. The first run of sectors is written with
 * the pattern, the device fills every later run, and each run is then checked, with the device
 * reporting a failing page index. The fill covers 0-50% of the bar and the check 50-100%. Each
 * newly failing page, or its whole block from the third pass on or in block mode, is marked in the
 * job's bad-page bitmap and counted. The result is -1 when any page was added, 0 when none was,
 * and kCancel on a stop.
 */
#include "flash/logical_scan.h"

#include <random>

#include "core/bookkeeping.h"
#include "core/byte_order.h"
#include "core/result_line.h"
#include "device/commands.h"

namespace kvx {
namespace {

constexpr std::uint32_t kRunSectors = 4;        // sectors per fill/check command
constexpr std::uint32_t kBarEverySectors = 4000;
constexpr std::uint32_t kWriteTimeout = 5;
// The answer value meaning the checked run has no failing page.
constexpr std::uint32_t kNoFailure = 0xFFFFFFFF;

}  // namespace

std::vector<std::uint8_t> LogicalTestPattern(std::uint8_t passCount, bool randomData,
                                             std::uint32_t seed) {
  std::vector<std::uint8_t> pattern(kRunSectors * 512);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < pattern.size(); i += 2) {
    std::uint16_t word = randomData ? std::uint16_t(rng()) : 0x55AA;
    // Odd pass counts invert every word, so 0x55AA becomes 0xAA55 on pass 1.
    if (passCount % 2 == 1) word = std::uint16_t(~word);
    PutLe16(pattern, i, word);
  }
  return pattern;
}

std::int32_t LogicalScan(PortJob& job, const FlashGeometry& g, const LogicalScanOptions& o) {
  FORMATINFO& rec = job.rec;
  const DeviceHandle h = rec.hDevice;
  const std::uint32_t N = o.sectors;
  std::array<std::uint8_t, 8> answer{};
  LogicalPatternCheck(job.commands, h, 0, kRunSectors * 512, answer);

  const auto pattern = LogicalTestPattern(
      rec.LogicPassCount, o.randomData,
      o.seed.value_or(std::uint32_t(std::random_device{}())));
  const std::string format = job.messages.str(msg::kLogicalScan);
  auto showProgress = [&](std::uint64_t percent) {
    rec.StatusText = FormatMessageText(format, {rec.LogicPassCount + 1, o.scanCount, rec.BadPages}) +
                     ElapsedText(rec.ElapsedSeconds.load());
    job.display.setBar(rec.StatusText, BarColour::Blue, int(percent));
  };
  auto cancelled = [&] {
    job.showCancelled();
    job.display.setPercent(0);
    return std::int32_t(msg::kCancel);
  };

  DiskWrite(job.commands, h, 0, kRunSectors * 512, pattern, 0, kWriteTimeout);

  // Runs are 4 sectors and the last one may be shorter; N = 10 gives runs at sector 4 (4 sectors)
  // and sector 8 (2 sectors).
  for (std::uint32_t s = kRunSectors; s < N; s += kRunSectors) {
    if (job.stopRequested()) return cancelled();
    const std::uint32_t n = std::min(kRunSectors, N - s);
    LogicalPatternFill(job.commands, h, s, n * 512, answer);
    // The bar is updated only when s is a multiple of 4000.
    if (s % kBarEverySectors == 0) showProgress(std::uint64_t(s) * 50 / N);
  }

  std::int32_t result = 0;
  std::span<std::uint8_t> bitmap(rec.BadPageBitmap);
  const std::uint64_t pages = std::uint64_t(bitmap.size()) * 8;
  for (std::uint32_t s = 0; s < N; s += kRunSectors) {
    if (job.stopRequested()) return cancelled();
    const std::uint32_t n = std::min(kRunSectors, N - s);
    answer.fill(0xFF);
    LogicalPatternCheck(job.commands, h, s, n * 512, answer);
    const std::uint32_t failing = GetBe32(answer, 0);
    // A page index the flash does not have is a device fault, not a bad page:
    // it is never used to write outside the bitmap.
    if (failing != kNoFailure && failing < pages) {
      auto mark = [&](std::uint32_t page) {
        // Pages that are already bad are skipped, so BadPages counts each page once and a pass
        // that meets only known bad pages returns 0.
        if (PageBad(bitmap, page)) return;
        SetPageBad(bitmap, page);
        ++rec.BadPages;
        result = -1;
      };
      if (rec.LogicPassCount > 1 || o.blockMode) {
        // In whole-block marking, failing page 1000 with 256 pages per block marks pages 768 to
        // 1023, never past the bitmap.
        const std::uint32_t first = failing / g.pagePerBlock * g.pagePerBlock;
        for (std::uint32_t p = first; p < first + g.pagePerBlock && p < pages; ++p) mark(p);
      } else {
        mark(failing);
      }
    }
    if (s % kBarEverySectors == 0) showProgress(std::uint64_t(s) * 50 / N + 50);
  }
  return result;
}

}  // namespace kvx

/*
 * Drives a high format of one port's flash through repeated attempts. run() first checks a trial
 * zone plan on a copy of the bookkeeping, then loops: it erases every block, plans the layout,
 * writes and reads back the system block and the table blocks, then fills the first and G-th good
 * pages of each data block. A read-back mismatch marks the whole block bad. In the system or table
 * area this restarts from the erase, and in the data blocks it plans again without erasing; each
 * path has its own retry cap. page_ and back_ are one-page scratch buffers shared by every
 * writePage call, and plan_ holds the latest plan, which the writers read.
 */
#include "flash/high_format.h"

#include <chrono>
#include <cstring>

#include "core/byte_order.h"
#include "core/result_line.h"
#include "device/commands.h"

namespace kvx {
namespace {

// Blocks erased per command in erasePhase; the last run of each chip is shortened to what is left.
constexpr std::uint32_t kEraseRun = 64;
// Code pages in the system block are read back with the longer table read timeout, while the three
// system information pages use these (see writeSystemArea).
constexpr std::uint32_t kSysWriteTimeout = 10, kSysReadTimeout = 2;
constexpr std::uint32_t kTableWriteTimeout = 10, kTableReadTimeout = 20;
constexpr std::uint32_t kDataTimeout = 20;

// Outcome of one writePage call. WriteFailed and ReadFailed end the job, while Mismatch leads to
// the block being marked bad and a retry.
struct Verify {
  enum Kind { Ok, WriteFailed, ReadFailed, Mismatch } kind = Ok;
};

// The data blocks' page fill: SplitMix64, a few cycles for four 16-bit words
// where a Mersenne twister took a call per word. The fill only has to differ
// from block to block and from one production to the next; no format fixes it.
class PageFill {
 public:
  explicit PageFill(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed constant and mixes it, so equal seeds give equal
  // sequences; initialiseDataBlocks takes one value per four 16-bit words.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class Formatter {
 public:
  // E_ is the number of sectors per page: sectorsPerPageX when it is nonzero, else sectorPerPage.
  // A page buffer is E_ x 512 bytes, so 4 sectors give 2048 bytes. Without a seed option the fill
  // is seeded from the steady clock, truncated to 32 bits.
  Formatter(PortJob& job, HighFormatOptions& o, HighFormatHooks& hooks)
      : job_(job),
        rec_(job.rec),
        bk_(job.rec.Flash),
        o_(o),
        g_(o.layout.geometry),
        hooks_(hooks),
        E_(g_.sectorsPerPageX ? g_.sectorsPerPageX : g_.sectorPerPage),
        pageBytes_(std::size_t(E_) * 512),
        page_(pageBytes_),
        back_(pageBytes_),
        rng_(o.seed.value_or(std::uint32_t(
            std::chrono::steady_clock::now().time_since_epoch().count()))) {}

  std::int32_t run();

 private:
  std::span<std::uint8_t> bitmap() { return rec_.BadPageBitmap; }
  // Shows the message in red, resets the bar, empties the zones and returns the message id itself
  // as the job result.
  std::int32_t errorExit(MessageId id) {
    job_.show(id, BarColour::Red);
    job_.display.setPercent(0);
    ClearZones(bk_);
    return std::int32_t(id);
  }
  // Does the same cleanup as errorExit but returns msg::kCancel.
  std::int32_t cancelled() {
    job_.showCancelled();
    job_.display.setPercent(0);
    ClearZones(bk_);
    return msg::kCancel;
  }
  // Every page of the block is set bad in the bad-page bitmap, so the next RebuildBlockLists and
  // PlanLayout leave the block out.
  void mismatch(std::uint32_t block) {
    job_.show(msg::kSysInfoVerifyError, BarColour::Red);
    for (std::uint32_t p = 0; p < g_.pagePerBlock; ++p)
      SetPageBad(bitmap(), block * g_.pagePerBlock + p);
  }
  void showWriting(int percent) {
    rec_.StatusText = job_.messages.str(msg::kWritingConfig) + ElapsedText(rec_.ElapsedSeconds.load());
    job_.display.setBar(rec_.StatusText, BarColour::Blue, percent);
  }
  // Writes one page of port-wide block `block` and reads it back; compares
  // `compare` bytes.
  Verify writePage(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> data,
                   std::size_t compare, std::uint32_t writeTimeout, std::uint32_t readTimeout,
                   WriteExtra extra = {}, bool verify = true);
  std::int32_t erasePhase();
  std::int32_t zonePlanRefused(std::uint32_t fixedSectors);
  std::int32_t checkPlanBeforeErase();
  void retireUnrecordedBlocks();
  std::int32_t writeSystemArea(std::int32_t& stage);
  std::int32_t writeTableBlocks(std::int32_t& stage);
  std::int32_t initialiseDataBlocks(std::int32_t& stage);
  std::span<const std::uint8_t> infoPage(std::uint32_t k);  // bad-page information page k
  std::uint32_t infoPages() const;

  PortJob& job_;
  FORMATINFO& rec_;
  FlashBookkeeping& bk_;
  HighFormatOptions& o_;
  const FlashGeometry g_;
  HighFormatHooks& hooks_;
  const std::uint32_t E_;
  const std::size_t pageBytes_;
  std::vector<std::uint8_t> page_, back_;
  PageFill rng_;
  LayoutPlan plan_;
};

Verify Formatter::writePage(std::uint32_t block, std::uint32_t page,
                            std::span<const std::uint8_t> data, std::size_t compare,
                            std::uint32_t writeTimeout, std::uint32_t readTimeout,
                            WriteExtra extra, bool verify) {
  // The port-wide block is split into a chip and an in-chip page address; the sector address is
  // that page address times E_.
  const std::uint8_t chip = g_.chipOf(block);
  const std::uint32_t sector = g_.pageAddress(block, page) * E_;
  // Pre-filling with 0xFF pads shorter data, such as a partial code page or the last raw bitmap
  // page, while data longer than a page is cut to pageBytes_.
  std::fill(page_.begin(), page_.end(), 0xFF);
  std::memcpy(page_.data(), data.data(), std::min(data.size(), pageBytes_));
  if (WriteSectors(job_.commands, rec_.hDevice, chip, sector, std::uint8_t(E_), 0, kDestFlash,
                   page_, writeTimeout, extra) != 0)
    return {Verify::WriteFailed};
  // With verify off nothing is read back, so only the write status decides the result.
  if (!verify) return {};
  if (ReadSectors(job_.commands, rec_.hDevice, chip, sector, std::uint8_t(E_), back_, readTimeout) != 0)
    return {Verify::ReadFailed};
  // Only the first `compare` bytes count: 512 for the three system information pages, and a whole
  // page elsewhere.
  if (std::memcmp(page_.data(), back_.data(), compare) != 0) return {Verify::Mismatch};
  return {};
}

std::int32_t Formatter::erasePhase() {
  // The total is kept in 64 bits so the progress product below stays in range.
  const std::uint64_t all = std::uint64_t(g_.chipCount) * g_.blockPerChip;
  for (std::uint32_t k = 0; k < g_.chipCount; ++k) {
    for (std::uint32_t b = 0; b < g_.blockPerChip; b += kEraseRun) {
      if (job_.stopRequested()) return cancelled();
      // The bar covers 0-20% here. For 2 chips of 100 blocks, the run at chip 1, block 64 shows
      // (100 + 64) x 20 / 200 = 16.
      showWriting(int((std::uint64_t(k) * g_.blockPerChip + b) * 20 / all));
      // Every block of every chip exactly once, also when the chip's block
      // count is not a multiple of 64.
      if (EraseBlocks(job_.commands, rec_.hDevice, std::uint8_t(k), b,
                      std::min(kEraseRun, g_.blockPerChip - b)) != 0)
        return errorExit(msg::kEraseError);
    }
  }
  return 0;
}

// A zone plan that does not fit ends the job red with the reason; 0 when it fits.
std::int32_t Formatter::zonePlanRefused(std::uint32_t fixedSectors) {
  // Without the hook, no plan is refused.
  if (!hooks_.zonePlanProblem) return 0;
  const std::string problem = hooks_.zonePlanProblem(fixedSectors);
  if (problem.empty()) return 0;
  // The hook's text is shown as the status in red, and -1 is returned rather than a message id.
  rec_.StatusText = problem;
  job_.display.setBar(rec_.StatusText, BarColour::Red, 0);
  ClearZones(bk_);
  return -1;
}

// The first attempt's plan, made on a copy of the bookkeeping (planning takes
// blocks off the lists) from the same bitmap the attempt will plan from, so
// that a zone plan that cannot fit is refused before anything is erased.
// Layout problems are left to the attempt, which reports them as ever.
std::int32_t Formatter::checkPlanBeforeErase() {
  if (!hooks_.zonePlanProblem) return 0;
  retireUnrecordedBlocks();
  // Planning takes blocks off the lists, so the trial runs on a copy and bk_ stays as the real
  // attempt will find it.
  FlashBookkeeping trial = bk_;
  const LayoutPlan p = PlanLayout(trial, bitmap(), o_.layout);
  if (p.status != LayoutStatus::Planned) return 0;
  return zonePlanRefused(p.bin.fixedSectors);
}

// In the multi-chip mode the bad-page information is the raw bitmap in
// whole pages; blocks with bad pages in the part no page holds are retired
// before every plan (a logical pass may have found new bad pages there).
void Formatter::retireUnrecordedBlocks() {
  // Only the multi-chip mode stores the raw bitmap; in the other mode nothing is retired here.
  if (!o_.layout.multiChipMode) return;
  // The lists are rebuilt only when at least one block was retired.
  if (RetireBlocksPastRawBitmap(bitmap(), g_) > 0) RebuildBlockLists(bk_, bitmap(), g_);
}

std::int32_t Formatter::writeSystemArea(std::int32_t& stage) {
  const std::uint32_t sys = bk_.SysBlock;
  // The system block is always one PlanLayout chose on chip 0, so sys is used as the block number
  // on chip 0.
  EraseBlocks(job_.commands, rec_.hDevice, 0, sys, 1);
  struct Item {
    std::uint32_t page;
    std::span<const std::uint8_t> data;
    std::size_t compare;
    std::uint32_t readTimeout;
  };
  // The three system pages compare only their first 512 bytes, while code pages compare the full
  // page.
  std::vector<Item> items = {
      {bk_.SysInfoPage, rec_.SysInfo, 512, kSysReadTimeout},
      {bk_.ZoneInfoPage, bk_.ZoneInfo, 512, kSysReadTimeout},
      {bk_.TableBitmapPage, bk_.TableBitmap, 512, kSysReadTimeout},
  };
  // Code page k takes the image from byte k x pageBytes_ onward. With 2048-byte pages and a
  // 5000-byte image, page 2 gets 904 bytes and page 3 gets an empty span, which is written as all
  // 0xFF.
  const std::uint32_t codePages = plan_.codePageCount * o_.layout.codeCount;
  for (std::uint32_t k = 0; k < codePages; ++k) {
    const std::size_t from = std::size_t(k) * pageBytes_;
    const auto image = o_.codeImage;
    items.push_back({bk_.CodePages[k],
                     from < image.size() ? image.subspan(from, std::min(pageBytes_, image.size() - from))
                                         : std::span<const std::uint8_t>(),
                     pageBytes_, kTableReadTimeout});
  }
  for (const Item& it : items) {
    const Verify v = writePage(sys, it.page, it.data, it.compare, kSysWriteTimeout, it.readTimeout);
    if (v.kind == Verify::WriteFailed) return errorExit(msg::kSysInfoWriteError);
    if (v.kind == Verify::ReadFailed) return errorExit(msg::kSysInfoReadError);
    // A mismatch does not stop the loop: the remaining pages are still written, and stage tells
    // run() to erase and try again.
    if (v.kind == Verify::Mismatch) {
      mismatch(sys);
      stage = msg::kSysInfoVerifyError;
    }
  }
  return 0;
}

std::uint32_t Formatter::infoPages() const {
  // In multi-chip mode the raw bitmap is stored in whole pages; otherwise the prepared
  // block-bitmap pages are counted.
  return o_.layout.multiChipMode ? RawBitmapPages(g_) : std::uint32_t(bk_.BlockBitmapPages.length());
}

std::span<const std::uint8_t> Formatter::infoPage(std::uint32_t k) {
  if (!o_.layout.multiChipMode) return bk_.BlockBitmapPages[k];
  const std::size_t from = std::size_t(k) * pageBytes_;
  const auto all = std::span<const std::uint8_t>(rec_.BadPageBitmap);
  // The last slice can be shorter than a page; writePage pads it with 0xFF.
  return all.subspan(from, std::min(pageBytes_, all.size() - from));
}

std::int32_t Formatter::writeTableBlocks(std::int32_t& stage) {
  const std::uint32_t zonePages = std::uint32_t(bk_.ZoneTables.length());
  const std::uint32_t total = zonePages + infoPages();
  // The writer's own block count is used, but never more blocks than PlanLayout reserved.
  const std::uint32_t V = std::min<std::uint32_t>(TableBlocksToWrite(bk_, o_.layout),
                                                  plan_.tableBlocksReserved);
  // Each block has R bytes in the table bitmap, one bit per page.
  const std::size_t R = g_.pagePerBlock / 8;
  std::uint32_t next = 0;
  // Pages are taken in order across the table blocks, zone tables first and then the bad-page
  // information pages, until all `total` are written.
  for (std::uint32_t i = 0; i < V && next < total; ++i) {
    const std::uint32_t t = bk_.TableBlocks[i];
    EraseBlocks(job_.commands, rec_.hDevice, g_.chipOf(t), g_.blockInChip(t), 1);
    const std::uint8_t* good = bk_.TableBitmap.data() + i * R;
    for (std::uint32_t q = 0; q < g_.pagePerBlock && next < total; ++q) {
      // A set bit in this block's table-bitmap row, copied from the bad-page bitmap during
      // planning, skips the page.
      if ((good[q / 8] >> (q % 8)) & 1) continue;
      const auto data = next < zonePages ? std::span<const std::uint8_t>(bk_.ZoneTables[next])
                                         : infoPage(next - zonePages);
      const Verify v = writePage(t, q, data, pageBytes_, kTableWriteTimeout, kTableReadTimeout);
      if (v.kind == Verify::WriteFailed) return errorExit(msg::kSysInfoWriteError);
      if (v.kind == Verify::ReadFailed) return errorExit(msg::kSysInfoReadError);
      // A mismatch marks this block bad and skips its remaining pages; the outer loop goes on with
      // the next table block, and run() then restarts from the erase.
      if (v.kind == Verify::Mismatch) {
        mismatch(t);
        stage = msg::kSysInfoVerifyError;
        break;
      }
      ++next;
    }
  }
  return 0;
}

std::int32_t Formatter::initialiseDataBlocks(std::int32_t& stage) {
  // The data blocks move the bar from its current percent up by 60.
  const int p0 = job_.display.snapshot().percent;
  const std::size_t zones = bk_.ZoneBlockCounts.length();
  std::vector<std::uint8_t> data(pageBytes_);
  std::uint64_t blocksDone = 0;
  for (std::size_t z = 0; z < zones; ++z) {
    // G is the zone's class plus one, and only the first and the G-th good page of each block are
    // written. A zone table page holds E_ zone slots, so with E_ = 4, zone 5 is in table 1 at slot
    // 1.
    const std::uint32_t G = bk_.ZoneClasses[z] + 1u;
    const auto& table = bk_.ZoneTables[z / E_];
    const std::size_t slot = kZoneTableSlotBytes * (z % E_);
    for (std::uint32_t e = 0; e < bk_.ZoneBlockCounts[z]; ++e) {
      if (job_.stopRequested()) return cancelled();
      // The bar is updated every fourth block, at (z + 1) x 60 / zones above the starting percent.
      if (blocksDone++ % 4 == 0) showWriting(int((z + 1) * 60 / zones + std::size_t(p0)));
      // Entry e of the slot is a big-endian 16-bit port-wide block number. A number outside the
      // flash ends the job with the write error.
      const std::uint32_t d = GetBe16(table, slot + 2 * e);
      if (d >= g_.totalBlocks()) return errorExit(msg::kSysInfoWriteError);
      // Random 16-bit words, each plus the block number, little-endian.
      for (std::size_t i = 0; i < data.size();) {
        std::uint64_t r = rng_.next();
        // One 64-bit draw yields four words, lowest 16 bits first.
        for (int k = 0; k < 4 && i < data.size(); ++k, i += 2, r >>= 16) {
          const std::uint16_t w = std::uint16_t(r + d);
          PutLe16(data, i, w);
        }
      }
      EraseBlocks(job_.commands, rec_.hDevice, g_.chipOf(d), g_.blockInChip(d), 1);
      std::uint32_t goodSeen = 0;
      for (std::uint32_t p = 0; p < g_.pagePerBlock; ++p) {
        // Bad pages are not counted. With G = 3, the 1st and 3rd good pages are written and the
        // 2nd is skipped.
        if (PageBad(bitmap(), d * g_.pagePerBlock + p)) continue;
        ++goodSeen;
        const bool first = goodSeen == 1;
        if (!first && goodSeen != G) continue;
        // With E_ = 4 the first page gets code 4, and for G = 3 the third good page gets (3 x 4 -
        // 4 - 1) x 64 + 4 = 452.
        const std::uint16_t code = DataPageCode(G, E_, first);
        // The extra bytes carry the entry index e and then the page code, high byte first.
        const WriteExtra extra{std::uint8_t(e), std::uint8_t(code >> 8), std::uint8_t(code)};
        const Verify v = writePage(d, p, data, pageBytes_, kDataTimeout, kDataTimeout, extra,
                                   !o_.noVerify);
        // The data write's own status is not examined; its read-back is.
        if (v.kind == Verify::ReadFailed) return errorExit(msg::kSysInfoReadError);
        if (v.kind == Verify::Mismatch) {
          mismatch(d);
          stage = msg::kSysInfoVerifyError;
          break;
        }
        // Nothing past the G-th good page is written.
        if (goodSeen == G) break;
      }
    }
  }
  return 0;
}

std::int32_t Formatter::run() {
  // A zone plan that would not fit is refused before the flash is erased.
  if (const std::int32_t r = checkPlanBeforeErase(); r != 0) return r;
  // Each pass of this loop starts with attempts at 0; it repeats only after a completed logical
  // pass.
  for (;;) {  // a new attempt from the erase phase (also after a logical pass)
    int attempts = 0;
    bool restartAfterLogical = false;
    for (;;) {  // attempts
      if (const std::int32_t r = erasePhase(); r != 0) return r;
      bool attemptOver = false;
      // rewrites counts re-plans without an erase inside one attempt, and attemptOver returns
      // control to a fresh erase.
      for (int rewrites = 0; !attemptOver;) {
        std::int32_t stage = 0;
        retireUnrecordedBlocks();
        plan_ = PlanLayout(bk_, bitmap(), o_.layout);
        // PlanLayout's failure path has already emptied the zones, so this returns -1 without a
        // status text.
        if (plan_.status == LayoutStatus::NoSystemBlock) return -1;
        if (plan_.status != LayoutStatus::Planned) {
          rec_.StatusText = LayoutProblemText(plan_.status);
          job_.display.setBar(rec_.StatusText, BarColour::Red, 0);
          ClearZones(bk_);
          return -1;
        }
        // The plan's figures go into the job record before the final system information is built
        // from the plan.
        rec_.ZoneCount = plan_.zones.zoneCount;
        rec_.DiskSectors = plan_.zones.diskSectors;
        rec_.FixedSectors = plan_.bin.fixedSectors;
        // When no bin row matched, the earlier BinNo is kept.
        if (plan_.bin.binNo) rec_.BinNo = std::uint8_t(plan_.bin.binNo);
        rec_.LogicScanDone = 1;
        // Retired blocks can shrink the disk between attempts.
        if (const std::int32_t r = zonePlanRefused(rec_.FixedSectors); r != 0) return r;
        hooks_.buildFinalSysInfo(plan_);

        if (const std::int32_t r = writeSystemArea(stage); r != 0) return r;
        if (const std::int32_t r = writeTableBlocks(stage); r != 0) return r;
        // After a system or table mismatch, the lists are rebuilt from the updated bitmap and
        // everything is erased again, for at most kHighFormatAttempts attempts.
        if (stage == msg::kSysInfoVerifyError) {
          RebuildBlockLists(bk_, bitmap(), g_);
          if (++attempts >= kHighFormatAttempts) {
            ClearZones(bk_);
            return msg::kSysInfoVerifyError;
          }
          attemptOver = true;  // erase everything again
          continue;
        }
        if (const std::int32_t r = initialiseDataBlocks(stage); r != 0) return r;
        // After a data mismatch, the layout is re-planned over the already erased flash, for at
        // most kHighFormatRewrites re-plans.
        if (stage == msg::kSysInfoVerifyError) {
          RebuildBlockLists(bk_, bitmap(), g_);
          if (++rewrites >= kHighFormatRewrites) {
            ClearZones(bk_);
            return msg::kSysInfoVerifyError;
          }
          job_.display.setPercent(0);
          continue;  // plan again without a new erase
        }
        // Finish.
        ClearZones(bk_);
        // The value sent with the system information is 0 while logic scanning is on, passes
        // remain and fewer than two clean passes were seen; for example, scanCount 3, pass count 1
        // and 1 clean pass give 0.
        rec_.LogicScanDone = (o_.logicScan && rec_.LogicPassCount < o_.scanCount &&
                              rec_.LogicCleanPasses < 2)
                                 ? 0
                                 : 1;
        if (const std::int32_t r = hooks_.sendSysInfo(true, true); r != 0) return r;
        if (const std::int32_t r = hooks_.sendCode(false); r != 0) return r;
        std::int32_t last = 0;
        // A pass runs only while no clean pass has been recorded yet.
        if (o_.logicScan && rec_.LogicPassCount < o_.scanCount && rec_.LogicCleanPasses < 1) {
          LogicalScanOptions lo;
          lo.sectors = rec_.Zone0CapSectors;
          lo.scanCount = o_.scanCount;
          lo.randomData = o_.randomData;
          lo.blockMode = o_.blockMode;
          lo.seed = o_.seed;
          last = LogicalScan(job_, g_, lo);
          // A clean pass (result 0) raises the clean count, and a pass that found bad pages resets
          // it to 0.
          rec_.LogicCleanPasses = last == 0 ? std::uint8_t(rec_.LogicCleanPasses + 1) : 0;
          rec_.LogicScanDone = 1;
          ++rec_.LogicPassCount;
          // After a completed pass, the lists are rebuilt and the whole format starts again from
          // the erase. A cancelled pass falls through to the finish.
          if (last != msg::kCancel) {
            RebuildBlockLists(bk_, bitmap(), g_);
            hooks_.sendSysInfo(false, false);
            if (const std::int32_t r = hooks_.sendCode(true); r != 0) return r;
            restartAfterLogical = true;
          }
        }
        if (restartAfterLogical) break;
        // The result is 0 or kCancel, replaced by the file system writer's result unless noFat is
        // set.
        std::int32_t result = last == msg::kCancel ? last : 0;
        if (!o_.noFat) result = hooks_.writeFileSystems();
        ClearBlockLists(bk_);
        job_.display.setColour(BarColour::Blue);
        return result;
      }
      if (restartAfterLogical) break;
    }
    // A new attempt with both counters back to 0.
  }
}

}  // namespace

std::uint16_t DataPageCode(std::uint32_t good, std::uint32_t sectorsPerPage, bool firstPage) {
  if (firstPage) return std::uint16_t(sectorsPerPage);
  return std::uint16_t(((good * sectorsPerPage - sectorsPerPage - 1) * 64 + sectorsPerPage) % 65536);
}

std::int32_t HighFormat(PortJob& job, HighFormatOptions& options, HighFormatHooks& hooks) {
  Formatter f(job, options, hooks);
  return f.run();
}

}  // namespace kvx

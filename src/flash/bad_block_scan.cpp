#include "flash/bad_block_scan.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include "core/result_line.h"
#include "device/commands.h"

namespace kvx {
namespace {

constexpr std::uint32_t kEraseRun = 64;    // blocks per erase command in the erase phase
constexpr std::uint32_t kMinGoodPages = 8;  // fewer good pages in a visit retire the block
constexpr std::uint32_t kPreTestWriteTimeout = 10;
constexpr std::uint32_t kPreTestReadTimeout = 2;

// Decimal text to a block number; nullopt when it is not one.
std::optional<std::uint32_t> ParseBlock(const std::string& text) {
  if (text.empty()) return 0u;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

class ScanProgress {
 public:
  ScanProgress(PortJob& job, std::uint32_t totalBlocks, int scanLevelIndex)
      : job_(job),
        total_(totalBlocks),
        share_(100.0 / ((scanLevelIndex + 1) * 3.0)) {}
  void show(std::uint32_t index) {
    last_ = base_ + double(index) * share_ / total_;
    const std::string text =
        FormatMessageText(job_.messages.str(msg::kScanning), {total_, job_.rec.BadPages}) +
        ElapsedText(job_.rec.ElapsedSeconds.load());
    job_.rec.StatusText = text;
    job_.display.setBar(text, BarColour::Blue, int(last_));
  }
  void nextPhase() { base_ = last_; }

 private:
  PortJob& job_;
  std::uint32_t total_;
  double share_;
  double base_ = 0, last_ = 0;
};

std::int32_t Fail(PortJob& job, MessageId id) {
  job.show(id, BarColour::Red);
  job.display.setPercent(0);
  return std::int32_t(id);
}

std::int32_t Cancelled(PortJob& job) {
  job.showCancelled();
  job.display.setPercent(0);
  return msg::kCancel;
}

std::int32_t PreTest(PortJob& job, const FlashGeometry& g, const ScanOptions& o) {
  if (o.turnOnOnlyScan) o.turnOnOnlyScan();
  std::vector<std::uint8_t> pattern(512), back(512);
  std::mt19937 rng(std::uint32_t(o.orderSeed.value_or(
      std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()))));
  for (auto& b : pattern) b = std::uint8_t(rng());
  const DeviceHandle h = job.rec.hDevice;
  for (std::uint32_t k = 0; k < g.chipCount; ++k) {
    for (std::uint32_t l = 0; l < g.chipCount; ++l)
      for (std::uint32_t block : {0u, g.blockPerChip / 2, g.blockPerChip / 4})
        if (EraseBlocks(job.commands, h, std::uint8_t(l), block, 1) != 0)
          return Fail(job, msg::kEraseError);
    if (WriteSectors(job.commands, h, std::uint8_t(k), 0, 1, 0, kDestFlash, pattern,
                     kPreTestWriteTimeout) != 0)
      return Fail(job, msg::kWriteError);
    for (std::uint32_t m = 0; m < g.chipCount; ++m) {
      if (m == k) continue;
      if (ReadSectors(job.commands, h, std::uint8_t(m), 0, 1, back, kPreTestReadTimeout) != 0)
        return Fail(job, msg::kReadError);
      if (back == pattern && o.listWhileFormatting)
        job.treeLine("Chip:" + std::to_string(m) + " and " + std::to_string(k) + " is the same");
    }
  }
  return 0;
}

// A forced block range: its blocks are never scanned (marked bad, or left
// alone as good) and take no part in the stop rule.
struct ForcedRange {
  bool on = false;
  std::uint32_t from = 0, to = 0;
  bool contains(std::uint32_t b) const { return on && from <= b && b <= to; }
};

// The options' forced range, off when the end block is "" or "0"; nullopt
// when it is on and a bound is not a number.
std::optional<ForcedRange> ParseForcedRange(const ScanOptions& o) {
  ForcedRange range;
  range.on = !(o.toBlock.empty() || o.toBlock == "0");
  if (!range.on) return range;
  const std::optional<std::uint32_t> from = ParseBlock(o.fromBlock), to = ParseBlock(o.toBlock);
  if (!from || !to) return std::nullopt;
  range.from = *from;
  range.to = *to;
  return range;
}

// One scan over its passes. Per block it keeps the passes the block has
// stayed clean (counted at its first visit of the second sweep), whether the
// current pass found a new bad page in it and its visits in the current sweep.
class BlockScan {
 public:
  BlockScan(PortJob& job, const FlashGeometry& g, BadBlockMap& retired, const ScanOptions& o,
            const ForcedRange& forced)
      : job_(job),
        g_(g),
        retired_(retired),
        o_(o),
        forced_(forced),
        bitmap_(job.rec.BadPageBitmap),
        N_(g.totalBlocks()),
        P_(g.pagePerBlock),
        limit_(std::uint64_t(g.chipCount) * g.blockPerChip * P_ * 99 / 100),
        cleanPasses_(N_, 0),
        newBadInPass_(N_, 0),
        visitsInPass_(N_, 0),
        answer_(std::max<std::uint32_t>(2, P_ / 8)),
        progress_(job, N_, o.scanLevelIndex) {}

  // Erase phase: every block of every chip once, in runs of up to 64.
  std::int32_t eraseAll() {
    for (std::uint32_t chip = 0; chip < g_.chipCount; ++chip) {
      for (std::uint32_t first = 0; first < g_.blockPerChip; first += kEraseRun) {
        if (job_.stopRequested()) return Cancelled(job_);
        progress_.show(chip * g_.blockPerChip + first);
        EraseBlocks(job_.commands, job_.rec.hDevice, std::uint8_t(chip), first,
                    std::min(kEraseRun, g_.blockPerChip - first));
      }
    }
    progress_.nextPhase();
    return 0;
  }

  // One sweep (0 or 1) of a pass: every block in `order`, the pattern seeds
  // drawn afresh from the start for each sweep.
  std::int32_t sweep(const std::vector<std::uint16_t>& order, std::uint8_t sub,
                     std::uint8_t invert) {
    std::fill(visitsInPass_.begin(), visitsInPass_.end(), 0);
    pattern_.reset();
    for (std::uint32_t q = 0; q < N_; ++q) {
      const std::uint32_t b = order[q];
      const std::uint32_t seedB = pattern_.next();
      const std::uint32_t seedA = pattern_.next();
      const bool firstVisit = visitsInPass_[b] == 0;
      if (firstVisit) newBadInPass_[b] = 0;
      ++visitsInPass_[b];
      if (job_.stopRequested()) return Cancelled(job_);
      if (q % 10 == 0) progress_.show(q);
      if (retired_.test(b)) continue;
      if (forced_.contains(b)) {
        if (o_.forcedBad) markForcedBlockBad(b);
        continue;
      }
      if (const std::int32_t r = visit(b, sub, invert, seedA, seedB, firstVisit); r != 0) return r;
    }
    progress_.nextPhase();
    return 0;
  }

  // Another pass is wanted while the bad pages stay below 99% of the flash
  // and a scanned block has not yet stayed clean for enough passes.
  bool anotherPassWanted() const {
    if (job_.rec.BadPages >= limit_) return false;
    for (std::uint32_t b = 0; b < N_; ++b)
      if (!retired_.test(b) && !forced_.contains(b) && cleanPasses_[b] < o_.scanCount) return true;
    return false;
  }

 private:
  // Every page of a forced block bad, each one newly marked counted.
  void markForcedBlockBad(std::uint32_t b) {
    for (std::uint32_t i = 0; i < P_; ++i) {
      const std::uint32_t page = b * P_ + i;
      if (!PageBad(bitmap_, page)) {
        SetPageBad(bitmap_, page);
        ++job_.rec.BadPages;
      }
    }
  }

  // Has the scan firmware test block `b`'s pages and books what it found.
  std::int32_t visit(std::uint32_t b, std::uint8_t sub, std::uint8_t invert, std::uint32_t seedA,
                     std::uint32_t seedB, bool firstVisit) {
    FirmwareScanArgs args;
    args.firstPage = g_.blockInChip(b) * P_;
    args.pages = std::uint8_t(P_);
    args.chip = g_.chipOf(b);
    args.pass = std::uint8_t(2 + sub);
    args.eccLevel = o_.eccLevel;
    args.invert = invert;
    args.seedA = seedA;
    args.seedB = seedB;
    std::fill(answer_.begin(), answer_.end(), 0);
    if (FirmwareScan(job_.commands, job_.rec.hDevice, args, answer_) != 0)
      return Fail(job_, msg::kScanError);
    const std::uint32_t badInVisit = recordBadPages(b);
    if (sub == 1 && firstVisit) cleanPasses_[b] = newBadInPass_[b] ? 0 : cleanPasses_[b] + 1;
    retireIfWornOut(b, badInVisit);
    return 0;
  }

  // Marks the pages the firmware's answer (or the odd/even page options)
  // call bad; returns how many pages of the visit were bad, new or not.
  std::uint32_t recordBadPages(std::uint32_t b) {
    std::uint32_t badInVisit = 0;
    for (std::uint32_t i = 0; i < P_; ++i) {
      const bool bad = ((answer_[i / 8] >> (i % 8)) & 1) || (i % 2 == 1 && o_.oddPageAllBad) ||
                       (i % 2 == 0 && o_.evenPageAllBad);
      if (!bad) continue;
      ++badInVisit;
      const std::uint32_t page = b * P_ + i;
      if (PageBad(bitmap_, page)) continue;
      SetPageBad(bitmap_, page);
      ++job_.rec.BadPages;
      newBadInPass_[b] = 1;
      if (o_.listWhileFormatting)
        job_.treeLine("Chip:" + std::to_string(g_.chipOf(b)) +
                      "  Block:" + std::to_string(g_.blockInChip(b)) +
                      "  Page:" + std::to_string(i) + " Is Bad Page");
    }
    return badInVisit;
  }

  // A visit that found fewer than 8 good pages retires the block: it is not
  // scanned again and all its pages are marked bad in the bitmap.
  void retireIfWornOut(std::uint32_t b, std::uint32_t badInVisit) {
    if (badInVisit == P_) retired_.set(b);
    if (P_ - badInVisit < kMinGoodPages) {
      for (std::uint32_t i = 0; i < P_; ++i) SetPageBad(bitmap_, b * P_ + i);
      retired_.set(b);
    }
  }

  PortJob& job_;
  const FlashGeometry& g_;
  BadBlockMap& retired_;
  const ScanOptions& o_;
  const ForcedRange forced_;
  const std::span<std::uint8_t> bitmap_;
  const std::uint32_t N_;      // blocks of every chip
  const std::uint32_t P_;      // pages per block
  const std::uint64_t limit_;  // 99% of the pages: more bad ones end the scan
  std::vector<std::uint8_t> cleanPasses_, newBadInPass_;
  std::vector<std::uint16_t> visitsInPass_;
  std::vector<std::uint8_t> answer_;
  ScanProgress progress_;
  PatternGenerator pattern_;
};

}  // namespace

std::uint32_t PatternGenerator::next() {
  const std::uint32_t value = s_;
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t f = (s_ ^ (s_ >> 28)) & 1u;
    s_ = (s_ >> 1) | (s_ & 0x80000000u);
    if (f) s_ ^= 0x80000000u;
  }
  return value;
}

std::vector<std::uint16_t> VisitingOrder(std::uint32_t n, std::uint64_t seed) {
  std::vector<std::uint16_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = std::uint16_t(i);
  std::mt19937_64 rng(seed);
  for (std::uint32_t i = n; i > 1; --i) {
    std::uniform_int_distribution<std::uint32_t> pick(0, i - 1);
    std::swap(order[i - 1], order[pick(rng)]);
  }
  return order;
}

std::int32_t ScanBadBlocks(PortJob& job, const FlashGeometry& g, BadBlockMap& retired,
                           FlashBookkeeping& bk, const ScanOptions& o) {
  if (o.preTest) return PreTest(job, g, o);

  const std::optional<ForcedRange> forced = ParseForcedRange(o);
  if (!forced) {
    job.rec.StatusText =
        "Forced block range is not a number: \"" + o.fromBlock + "\" .. \"" + o.toBlock + "\"";
    job.display.setBar(job.rec.StatusText, BarColour::Red, 0);
    return -1;
  }
  const std::uint64_t seedBase = o.orderSeed.value_or(
      std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));

  // Each pass erases the flash, inverts the pattern and sweeps every block
  // twice in one new random order, until the stop rule or the scan level's
  // pass limit ends the scan.
  BlockScan scan(job, g, retired, o, *forced);
  std::uint8_t invert = 1;
  int pass = 0;
  do {
    if (const std::int32_t r = scan.eraseAll(); r != 0) return r;
    invert = std::uint8_t((invert + 1) % 2);
    const auto order = VisitingOrder(g.totalBlocks(), seedBase + std::uint64_t(pass));
    for (std::uint8_t sub = 0; sub < 2; ++sub)
      if (const std::int32_t r = scan.sweep(order, sub, invert); r != 0) return r;
    ++pass;
  } while (pass < o.scanLevelIndex + 1 && scan.anotherPassWanted());

  RebuildBlockLists(bk, job.rec.BadPageBitmap, g, o.blockMode);
  return 0;
}

}  // namespace kvx

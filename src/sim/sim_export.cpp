// Export of a simulated disk: its host-visible logical image and its raw NAND.
#include "sim/sim_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "core/byte_order.h"
#include "core/station_file.h"
#include "sim/simulator.h"

namespace kvx::sim {
namespace {

// Writes a simulated disk to a file in one of two forms and reads the raw form back. Both exports
// go through WriteExport, which gives a body a buffered FdOut on a temporary file's descriptor;
// the body runs under the disk's lock through withUnit and returns false when the unit has nothing
// of that kind to export. The raw form is the magic, four geometry words, the bad-block list, and
// then a page count followed by chip, page address and raw bytes for each page, all words 32-bit
// little-endian. ReadRawNandExport parses the same order and rejects sizes out of bounds.
constexpr char kMagic[8] = {'K', 'V', 'X', 'N', 'A', 'N', 'D', '1'};
constexpr std::uint32_t kExportChunkSectors = 128;  // 64 KiB per read

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Buffered writes to a descriptor; remembers the first failure.
class FdOut {
 public:
  explicit FdOut(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  void write(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Buffered bytes go out before anything new, so the file keeps the order of the calls. A piece
    // of kBuffer or more, for example 300 KiB, then bypasses the buffer. After the first failure
    // ok_ stays false, and the short-circuit skips every later write.
    if (buffer_.size() + size > kBuffer) flush();
    if (size >= kBuffer) {
      ok_ = ok_ && WriteAllTo(fd_, p, size);
      return;
    }
    buffer_.insert(buffer_.end(), p, p + size);
  }
  bool flush() {
    // The buffer is cleared even after a failure, so a failed export does not keep growing it.
    ok_ = ok_ && WriteAllTo(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  bool ok_ = true;
};

// The export's numbers are 32-bit little-endian.
void WriteWord(FdOut& out, std::uint32_t v) {
  std::uint8_t b[4];
  PutLe32(b, v);
  out.write(b, 4);
}

// Writes an export file crash-safely, never through a link planted at `path`
// and never into a named pipe: the content goes to a new temporary file that
// is renamed over `path`. `body` returns false when the disk has nothing to
// export (`unavailable` is the reason then).
bool WriteExport(const std::string& path, std::string* error, const char* unavailable,
                 const std::function<bool(FdOut&)>& body) {
  bool available = true;
  const FileStep r = ReplaceFileCrashSafe(path, [&](int fd) -> const char* {
    FdOut out(fd);
    if (!body(out)) {
      available = false;
      errno = ENODATA;
      return "export";
    }
    return out.flush() ? nullptr : "write";
  });
  // The flag tells a disk with nothing to export apart from a file step that failed, so the caller
  // gets the unavailable text rather than an errno message.
  if (!available) return Fail(error, unavailable);
  // A step that begins this way describes what already sits at the path, so the message says the
  // file was kept instead of giving a system error text.
  if (r.error && r.step.rfind("the existing file is", 0) == 0)
    return Fail(error, path + ": " + r.step + "; not replaced");
  if (r.error) return Fail(error, path + ": " + r.step + ": " + r.error.message());
  return true;
}

bool ReadWord(std::ifstream& in, std::uint32_t* v) {
  std::uint8_t b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
  *v = GetLe32(b);
  return true;
}

}  // namespace

bool Simulator::exportLogicalImage(int index, const std::string& path, std::string* error) {
  if (index < 0 || index >= diskCount()) return Fail(error, "no such disk");
  // One buffer, sized for a full chunk, is reused for every read.
  std::vector<std::uint8_t> chunk(kExportChunkSectors * kDataBytes);
  return WriteExport(path, error, "the disk has no logical view (not formatted or firmware not in)",
                     [&](FdOut& out) {
  return disks_[index]->withUnit([&](SimUnit& unit) {
    std::uint64_t sectors = 0;
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    auto* generic = dynamic_cast<GenericUnit*>(&unit);
    if (ctrl) {
      // A controller whose logical view is not ready fails the export. A unit of neither kind
      // exports zero sectors and leaves an empty file.
      if (!ctrl->logicalReady()) return false;
      sectors = ctrl->hostSectors();
    } else if (generic) {
      sectors = generic->sectorCount();
    }
    for (std::uint64_t s = 0; s < sectors; s += kExportChunkSectors) {
      // The last chunk is cut short: 300 sectors are read as 128, 128 and 44.
      const auto n = std::uint32_t(std::min<std::uint64_t>(kExportChunkSectors, sectors - s));
      if (ctrl)
        ctrl->readLogicalForExport(s, n, chunk.data());
      else
        generic->readLogicalForExport(s, n, chunk.data());
      out.write(chunk.data(), std::size_t(n) * kDataBytes);
    }
    return true;
  });
  });
}

bool Simulator::exportRawNand(int index, const std::string& path, std::string* error) {
  if (index < 0 || index >= diskCount()) return Fail(error, "no such disk");
  return WriteExport(path, error, "a generic disk has no NAND", [&](FdOut& out) {
  return disks_[index]->withUnit([&](SimUnit& unit) {
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    if (!ctrl) return false;
    const SimNand& nand = ctrl->nand();
    const Geometry& g = nand.geometry();
    out.write(kMagic, sizeof kMagic);
    for (std::uint32_t v : {g.chips, g.blocksPerChip, g.pagesPerBlock, g.sectorsPerPage})
      WriteWord(out, v);
    // Bad blocks are listed by port-wide number, from 0 to totalBlocks - 1.
    std::vector<std::uint32_t> bad;
    for (std::uint32_t b = 0; b < g.totalBlocks(); ++b)
      if (nand.isBad(b)) bad.push_back(b);
    WriteWord(out, std::uint32_t(bad.size()));
    for (auto b : bad) WriteWord(out, b);
    // The page count goes first; count, then write.
    std::uint32_t count = 0;
    // Pages whose raw bytes are all 0xFF are left out. Both passes use this same test under the
    // same lock, so the count written first equals the number of page records that follow.
    auto notErased = [](std::span<const std::uint8_t> raw) {
      return std::any_of(raw.begin(), raw.end(), [](std::uint8_t v) { return v != 0xFF; });
    };
    nand.forEachProgrammed([&](std::uint32_t, std::uint32_t, std::span<const std::uint8_t> raw) {
      count += notErased(raw);
    });
    WriteWord(out, count);
    nand.forEachProgrammed([&](std::uint32_t chip, std::uint32_t page, std::span<const std::uint8_t> raw) {
      if (!notErased(raw)) return;
      WriteWord(out, chip);
      WriteWord(out, page);
      out.write(raw.data(), raw.size());
    });
    return true;
  });
  });
}

std::optional<RawNandImage> ReadRawNandExport(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return std::nullopt;
  RawNandImage img;
  Geometry& g = img.geometry;
  std::uint32_t nBad = 0, nPages = 0;
  if (!ReadWord(in, &g.chips) || !ReadWord(in, &g.blocksPerChip) ||
      !ReadWord(in, &g.pagesPerBlock) || !ReadWord(in, &g.sectorsPerPage) || !ReadWord(in, &nBad))
    return std::nullopt;
  // These bounds keep totalBlocks and rawPageBytes small before they size allocations. A bad-block
  // count above the number of blocks is rejected.
  if (g.chips > 4 || g.sectorsPerPage > 8 || g.pagesPerBlock > 256 || nBad > g.totalBlocks())
    return std::nullopt;
  img.badBlocks.resize(nBad);
  for (auto& b : img.badBlocks)
    if (!ReadWord(in, &b)) return std::nullopt;
  if (!ReadWord(in, &nPages)) return std::nullopt;
  for (std::uint32_t i = 0; i < nPages; ++i) {
    RawNandImage::Page p;
    if (!ReadWord(in, &p.chip) || !ReadWord(in, &p.pageAddress)) return std::nullopt;
    // Each page record is read at the geometry's raw page size, and any short read ends the parse
    // with nullopt.
    p.raw.resize(g.rawPageBytes());
    if (!in.read(reinterpret_cast<char*>(p.raw.data()), std::streamsize(p.raw.size())))
      return std::nullopt;
    img.pages.push_back(std::move(p));
  }
  return img;
}

}  // namespace kvx::sim

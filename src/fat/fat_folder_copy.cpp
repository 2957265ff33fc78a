/*
 * Copies a host folder tree into an opened FAT volume. Calls must run open(), then copy(), then
 * finish(): copy() writes file clusters and each folder's entries as it goes, but the FAT links
 * and FSInfo reach the disk only through finish(). Each file is read in batches; every batch gets
 * clusters allocated and linked behind the previous ones and written in runs. The entry is added
 * or repointed only once the whole file is written. A file that fails or is stopped has its new
 * chain released. An optional stop hook is checked before every entry and every batch.
 */
#include "fat/fat_folder_copy.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "fat/fat_access.h"
#include "fat/fat_directory.h"
#include "fat/source_tree.h"

namespace kvx::fat {
namespace fs = std::filesystem;
namespace {

// The 32-bit size field caps a file at 4 GiB less one byte.
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFull;

FatTimestamp Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  FatTimestamp ts;
  // FAT dates start in 1980; years before that, or a failed conversion, give the default
  // 1980-01-01, midnight.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return ts;
  ts.date = std::uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // The time is packed as hours in bits 11–15 and minutes in bits 5–10. Seconds go in bits 0–4 as
  // two-second units, so 45 s is stored as 22.
  ts.time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return ts;
}

std::string Quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

struct Context {
  FatAccess& fat;
  const FolderCopyHooks& hooks;
  FatTimestamp now;
  bool stopped = false;
  bool stop() {
    // Once the hook says stop, the flag stays set and the hook is not asked again.
    if (!stopped && hooks.stopRequested && hooks.stopRequested()) stopped = true;
    return stopped;
  }
};

// Writes the clusters of `data` (whole clusters) to `clusters`, runs of
// neighbouring clusters in one go.
std::string WriteClusters(FatAccess& fat, const std::vector<std::uint32_t>& clusters,
                          std::span<const std::uint8_t> data) {
  const std::size_t cb = fat.geometry().clusterBytes();
  for (std::size_t i = 0; i < clusters.size();) {
    std::size_t n = 1;
    while (i + n < clusters.size() && clusters[i + n] == clusters[i] + n) ++n;
    if (std::string p = fat.writeRun(fat.clusterSector(clusters[i]), data.subspan(i * cb, n * cb));
        !p.empty())
      return p;
    i += n;
  }
  return {};
}

std::string CopyFile(Context& c, const SourceFolder& folder, const SourceEntry& entry,
                     const LongName& name, FatDirectory& dir) {
  const fs::path& from = entry.path;
  const auto existing = dir.find(name);
  if (existing && existing->isDirectory())
    return Quoted(from.filename()) + " is a folder on the volume; the file cannot replace it";
  SourceFile src = folder.openFile(entry);
  if (src.size > kMaxFileBytes)
    return Quoted(from) + " is larger than a FAT file may be (4 GiB less one byte)";
  FatAccess& fat = c.fat;
  const std::size_t cb = fat.geometry().clusterBytes();
  // The count is rounded up: 10000 bytes in 4096-byte clusters needs 3. A replaced file's old
  // clusters are freed only later, so they do not count as free here.
  if ((src.size + cb - 1) / cb > fat.freeClusters())
    return "the volume is full: " + Quoted(from) + " (" + std::to_string(src.size) +
           " bytes) does not fit";

  const std::size_t batchClusters =
      std::max<std::size_t>(1, std::size_t(fat.io().maxTransferSectors()) * 512 / cb) * 4;
  std::vector<std::uint8_t> buffer(batchClusters * cb);
  std::uint32_t first = 0, last = 0;
  std::uint64_t total = 0;
  std::string problem;
  auto abandon = [&](std::string why) {
    // Only the new chain is freed; an existing entry and its old contents stay as they were.
    if (first != 0) fat.release(first);
    return why;
  };
  const std::string shown = from.filename().string();
  for (;;) {
    if (c.stop()) return abandon({});
    // The last read is cut short so that the total never passes the size limit.
    const std::size_t room =
        std::size_t(std::min<std::uint64_t>(buffer.size(), kMaxFileBytes - total));
    const std::size_t got = src.read(std::span(buffer.data(), room));
    if (got == 0) break;
    const std::size_t n = (got + cb - 1) / cb;
    // The tail of the last cluster is zeroed so that no bytes from an earlier batch are written.
    std::fill(buffer.begin() + std::ptrdiff_t(got), buffer.begin() + std::ptrdiff_t(n * cb), 0);
    std::vector<std::uint32_t> clusters;
    for (std::size_t k = 0; k < n; ++k) {
      const auto cl = fat.allocate(last, problem);
      if (!cl)
        return abandon(problem.empty() ? "the volume is full: " + Quoted(from) + " does not fit"
                                       : problem);
      if (first == 0) first = *cl;
      last = *cl;
      clusters.push_back(*cl);
    }
    if (std::string p = WriteClusters(fat, clusters, std::span(buffer.data(), n * cb)); !p.empty())
      return abandon(p);
    total += got;
    if (c.hooks.progress) c.hooks.progress(shown);
    // A short read ends the file. An empty file ends on its first read and gets first cluster 0
    // and size 0.
    if (got < room || total == kMaxFileBytes) break;
  }
  if (existing) {
    // The old contents go once the new ones are on the volume.
    // Its chain is followed no further than its size says it reaches.
    if (existing->firstCluster != 0)
      fat.release(existing->firstCluster,
                  std::max<std::uint64_t>(1, (std::uint64_t(existing->size) + cb - 1) / cb));
    dir.update(existing->slot, first, std::uint32_t(total), c.now);
    return {};
  }
  if (!dir.add(name, kAttrArchive, first, std::uint32_t(total), c.now, problem))
    return abandon(problem);
  return {};
}

std::string CopyInto(Context& c, const SourceFolder& source, FatDirectory& dir);

std::string CopyFolder(Context& c, const SourceFolder& parent, const SourceEntry& entry,
                       const LongName& name, FatDirectory& dir) {
  FatAccess& fat = c.fat;
  const fs::path& from = entry.path;
  std::string problem;
  const auto source = parent.openFolder(entry, problem);
  if (!source) return problem;
  const std::string label = "the folder " + Quoted(from.filename());
  std::optional<FatDirectory> sub;
  if (const auto existing = dir.find(name)) {
    if (!existing->isDirectory())
      return Quoted(from.filename()) + " is a file on the volume; the folder cannot replace it";
    sub = FatDirectory::Folder(fat, existing->firstCluster, label, problem);
    if (!sub) return problem;
  } else {
    // A new folder needs one cluster for "." and "..", which Fresh() writes when CopyInto()
    // flushes it.
    const auto cluster = fat.allocate(0, problem);
    if (!cluster)
      return problem.empty() ? "the volume is full: " + Quoted(from) + " does not fit" : problem;
    sub = FatDirectory::Fresh(fat, *cluster, dir.clusterForChildren(), label, c.now);
    if (!dir.add(name, kAttrDirectory, *cluster, 0, c.now, problem)) {
      // The folder's cluster is freed again when its parent cannot take the entry.
      fat.release(*cluster);
      return problem;
    }
  }
  return CopyInto(c, *source, *sub);
}

std::string CopyInto(Context& c, const SourceFolder& source, FatDirectory& dir) {
  // The whole folder is listed and checked (links, names) before any of it
  // is copied.
  std::vector<SourceEntry> entries;
  // A listing failure leaves `problem` set, so the loop below ends at once while the flush still
  // runs.
  std::string problem = source.list(entries);
  // Folders first, each made before what it holds; then the files.
  for (const SourceEntry& e : entries) {
    if (!problem.empty() || c.stop()) break;
    const auto name = LongNameOf(e.name, problem);
    if (!name) break;
    problem = e.folder ? CopyFolder(c, source, e, *name, dir) : CopyFile(c, source, e, *name, dir);
    if (c.stopped) break;
  }
  // The folder's entries go to the disk also after a failure, so that what
  // was copied stays reachable.
  if (std::string p = dir.flush(); problem.empty()) problem = p;
  return problem;
}

}  // namespace

FatFolderCopy::FatFolderCopy(SectorIo& io, FolderCopyHooks hooks)
    : io_(io), hooks_(std::move(hooks)) {}

FatFolderCopy::~FatFolderCopy() = default;

std::string FatFolderCopy::open() {
  fat_ = std::make_unique<FatAccess>(io_);
  std::string problem = fat_->open();
  // Dropping the FatAccess makes copy() and finish() see a volume that is not open.
  if (!problem.empty()) fat_.reset();
  return problem;
}

FolderCopyResult FatFolderCopy::copy(const fs::path& source) {
  FolderCopyResult r;
  if (!fat_) {
    r.problem = "the volume is not open";
    return r;
  }
  // The volume's root is loaded and checked before the source folder is opened.
  auto root = FatDirectory::Root(*fat_, r.problem);
  if (!root) return r;
  const auto folder = SourceFolder::OpenRoot(source, r.problem);
  if (!folder) return r;
  Context c{*fat_, hooks_, Now()};
  r.problem = CopyInto(c, *folder, *root);
  r.stopped = c.stopped;
  return r;
}

std::string FatFolderCopy::finish() {
  // Without an open volume there is nothing to write and no problem to report.
  return fat_ ? fat_->flush() : std::string();
}

}  // namespace kvx::fat

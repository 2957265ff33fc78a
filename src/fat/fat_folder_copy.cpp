#include "fat/fat_folder_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "fat/fat_access.h"
#include "fat/fat_directory.h"

namespace kvx::fat {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFull;

FatTimestamp Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  FatTimestamp ts;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return ts;
  ts.date = std::uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  ts.time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return ts;
}

std::string Quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// An open source file; closed when it goes.
class Source {
 public:
  explicit Source(const fs::path& p) {
    // Non-blocking, so that a pipe or a device among the files cannot hang
    // the copy; anything but a regular file becomes an empty file.
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) size_ = std::uint64_t(st.st_size);
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  std::uint64_t size() const { return size_; }
  // Fills `out` as far as the file goes; a read error ends the file there.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < out.size()) {
      const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    return done;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Context {
  FatAccess& fat;
  const FolderCopyHooks& hooks;
  FatTimestamp now;
  bool stopped = false;
  bool stop() {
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

std::string CopyFile(Context& c, const fs::path& from, const LongName& name, FatDirectory& dir) {
  const auto existing = dir.find(name);
  if (existing && existing->isDirectory())
    return Quoted(from.filename()) + " is a folder on the volume; the file cannot replace it";
  Source src(from);
  if (src.size() > kMaxFileBytes)
    return Quoted(from) + " is larger than a FAT file may be (4 GiB less one byte)";
  FatAccess& fat = c.fat;
  const std::size_t cb = fat.geometry().clusterBytes();
  if ((src.size() + cb - 1) / cb > fat.freeClusters())
    return "the volume is full: " + Quoted(from) + " (" + std::to_string(src.size()) +
           " bytes) does not fit";

  const std::size_t batchClusters =
      std::max<std::size_t>(1, std::size_t(fat.io().maxTransferSectors()) * 512 / cb) * 4;
  std::vector<std::uint8_t> buffer(batchClusters * cb);
  std::uint32_t first = 0, last = 0;
  std::uint64_t total = 0;
  std::string problem;
  auto abandon = [&](std::string why) {
    if (first != 0) fat.release(first);
    return why;
  };
  const std::string shown = from.filename().string();
  for (;;) {
    if (c.stop()) return abandon({});
    const std::size_t room =
        std::size_t(std::min<std::uint64_t>(buffer.size(), kMaxFileBytes - total));
    const std::size_t got = src.read(std::span(buffer.data(), room));
    if (got == 0) break;
    const std::size_t n = (got + cb - 1) / cb;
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
    if (got < room || total == kMaxFileBytes) break;
  }
  if (existing) {
    // The old contents go once the new ones are on the volume.
    if (existing->firstCluster != 0) fat.release(existing->firstCluster);
    dir.update(existing->slot, first, std::uint32_t(total), c.now);
    return {};
  }
  if (!dir.add(name, kAttrArchive, first, std::uint32_t(total), c.now, problem))
    return abandon(problem);
  return {};
}

std::string CopyInto(Context& c, const fs::path& source, FatDirectory& dir);

std::string CopyFolder(Context& c, const fs::path& from, const LongName& name, FatDirectory& dir) {
  FatAccess& fat = c.fat;
  std::string problem;
  const std::string label = "the folder " + Quoted(from.filename());
  std::optional<FatDirectory> sub;
  if (const auto existing = dir.find(name)) {
    if (!existing->isDirectory())
      return Quoted(from.filename()) + " is a file on the volume; the folder cannot replace it";
    sub = FatDirectory::Folder(fat, existing->firstCluster, label, problem);
    if (!sub) return problem;
  } else {
    const auto cluster = fat.allocate(0, problem);
    if (!cluster)
      return problem.empty() ? "the volume is full: " + Quoted(from) + " does not fit" : problem;
    sub = FatDirectory::Fresh(fat, *cluster, dir.clusterForChildren(), label, c.now);
    if (!dir.add(name, kAttrDirectory, *cluster, 0, c.now, problem)) {
      fat.release(*cluster);
      return problem;
    }
  }
  return CopyInto(c, from, *sub);
}

std::string CopyInto(Context& c, const fs::path& source, FatDirectory& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> folders, files;
  for (const auto& e : fs::directory_iterator(source, ec)) {
    std::error_code typeEc;
    (e.is_directory(typeEc) && !e.is_symlink(typeEc) ? folders : files).push_back(e);
  }
  std::string problem;
  if (ec) problem = "cannot read the folder " + Quoted(source) + ": " + ec.message();
  auto byName = [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // Folders first, each made before what it holds; then the files.
  for (int pass = 0; pass < 2 && problem.empty(); ++pass) {
    for (const auto& e : pass == 0 ? folders : files) {
      if (c.stop()) break;
      const auto name = LongNameOf(e.path().filename().string(), problem);
      if (!name) break;
      problem = pass == 0 ? CopyFolder(c, e.path(), *name, dir) : CopyFile(c, e.path(), *name, dir);
      if (!problem.empty() || c.stopped) break;
    }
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
  if (!problem.empty()) fat_.reset();
  return problem;
}

FolderCopyResult FatFolderCopy::copy(const fs::path& source) {
  FolderCopyResult r;
  if (!fat_) {
    r.problem = "the volume is not open";
    return r;
  }
  auto root = FatDirectory::Root(*fat_, r.problem);
  if (!root) return r;
  Context c{*fat_, hooks_, Now()};
  r.problem = CopyInto(c, source, *root);
  r.stopped = c.stopped;
  return r;
}

std::string FatFolderCopy::finish() {
  return fat_ ? fat_->flush() : std::string();
}

}  // namespace kvx::fat

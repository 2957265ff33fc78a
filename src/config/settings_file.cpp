#include "config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/messages.h"

namespace kvx {
namespace {

std::error_code LastError() {
  return std::error_code(errno, std::generic_category());
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows here).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// Reads up to `size` bytes; returns the count read, or -1 on an error.
ssize_t ReadUpTo(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  return ssize_t(got);
}

// Writes the file's content through `fill` into a temporary file in the same
// folder, flushes it and renames it over `path`. `fill` returns the failing
// step, or nullptr.
FileResult ReplaceFile(const std::filesystem::path& path,
                       const std::function<const char*(int fd)>& fill) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return {LastError(), "create temporary file"};
  auto fail = [&](const char* step) {
    FileResult r{LastError(), step};
    ::unlink(temp.c_str());
    return r;
  };
  // Keep the permissions of the file being replaced; a new file gets 0644.
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) return fail("set permissions");
  if (const char* step = fill(fd.get())) return fail(step);
  if (::fsync(fd.get()) != 0) return fail("flush to disk");
  if (fd.close() != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace");
  // Make the rename itself durable.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace

std::string FileKindText(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
  }
}

std::string StaleTemporaryPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

std::vector<std::filesystem::path> RemoveStaleTemporaries(const std::filesystem::path& path) {
  // Only what ReplaceFile makes: "." + name + "." + the six characters
  // mkstemp puts in place of XXXXXX, a regular file of this user. A save in
  // progress in this process never runs at start, and a second station on the
  // same folder is not supported, so such a file is left from a kill.
  std::vector<std::filesystem::path> removed;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string prefix = StaleTemporaryPrefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

std::vector<std::string> ImplausibleSettings(const ConfigImage& image) {
  using I = ConfigImage;
  std::vector<std::string> out;
  auto check = [&](const char* name, unsigned value, bool ok, const char* allowed) {
    if (!ok) out.push_back(std::string(name) + " " + std::to_string(value) + " (" + allowed + ")");
  };
  check("SerialMode", image.SerialMode(), image.SerialMode() <= 2, "0..2");
  check("LedStatus", image.LedStatus(), image.LedStatus() <= 1, "0..1");
  check("WorkLed", image.WorkLed(), image.WorkLed() <= 5, "0..5");
  check("BootType", image.BootType(), image.BootType() <= 4, "0..4");
  check("ActiveZoneCount", image.ActiveZoneCount(), image.ActiveZoneCount() <= 3, "0..3");
  for (int z = 0; z < 3; ++z) {
    const std::uint8_t t = image.ZoneDiskType(z);
    const std::string name = "DiskType_" + std::to_string(z);
    check(name.c_str(), t, t == kDiskRemovable || t == kDiskLocal || t == kDiskCdrom,
          "0x80, 0x00 or 0x85");
  }
  const unsigned levels = image.LevelCountRaw();
  check("LevelCount", levels,
        levels == 0 || (levels >= I::kMinLevelCount && levels <= I::kMaxLevelCount), "4..80");
  check("ScanCount", image.ScanCount(), image.ScanCount() <= I::kMaxScanCount, "1..20");
  return out;
}

std::string FileResult::describe() const {
  if (!error) return {};
  std::string text = SystemErrorText(error.value());
  if (text.empty()) text = error.message();
  return step + ": " + text;
}

FileResult WriteFileAtomically(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
  return ReplaceFile(
      path, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()) ? nullptr : "write"; });
}

LoadResult LoadSettingsFile(const std::filesystem::path& path, ConfigImage& image) {
  auto bytes = image.bytes();
  std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer for ever. The kind is checked on the open descriptor below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {LoadStatus::Missing, {}};
    return {LoadStatus::Unreadable, LastError()};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {LoadStatus::Unreadable, LastError()};
  if (!S_ISREG(st.st_mode)) {
    return {LoadStatus::NotAFile, std::make_error_code(std::errc::invalid_argument),
            FileKindText(st.st_mode)};
  }
  // Reads of a regular file block as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const ssize_t n = ReadUpTo(fd.get(), bytes.data(), bytes.size());
  if (n < 0) {
    const auto err = LastError();
    std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
    return {LoadStatus::Unreadable, err};
  }
  if (std::size_t(n) < ConfigImage::kSize) return {LoadStatus::Short, {}};
  std::uint8_t probe;
  const ssize_t more = ReadUpTo(fd.get(), &probe, 1);
  return {more > 0 ? LoadStatus::Long : LoadStatus::Loaded, {}};
}

FileResult SaveSettingsFile(const std::filesystem::path& path, const ConfigImage& image) {
  // The old file, for the bytes it holds beyond the image; streamed, so a
  // long file never has to fit in memory.
  Fd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (old.get() < 0 && errno != ENOENT) return {LastError(), "read the existing file"};
  if (old.get() >= 0) {
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return {LastError(), "read the existing file"};
    if (!S_ISREG(st.st_mode))
      return {std::make_error_code(std::errc::invalid_argument),
              "the existing file is " + FileKindText(st.st_mode) + ", not a regular file"};
    ::fcntl(old.get(), F_SETFL, ::fcntl(old.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return ReplaceFile(path, [&](int fd) -> const char* {
    const auto bytes = image.bytes();
    if (!WriteAll(fd, bytes.data(), bytes.size())) return "write";
    if (old.get() < 0) return nullptr;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (off_t at = off_t(ConfigImage::kSize);;) {
      const ssize_t n = ::pread(old.get(), chunk.data(), chunk.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return "read the existing file";
      }
      if (n == 0) return nullptr;
      if (!WriteAll(fd, chunk.data(), std::size_t(n))) return "write";
      at += n;
    }
  });
}

LoadResult SettingsStore::Load(ConfigImage& image) {
  const LoadResult r = LoadSettingsFile(path_, image);
  unreadableAtLoad_ = r.status == LoadStatus::Unreadable || r.status == LoadStatus::NotAFile;
  return r;
}

FileResult SettingsStore::Save(const ConfigImage& image) const {
  // The image holds zeros, not the file's settings: writing it would destroy
  // the operator's data.
  if (unreadableAtLoad_)
    return {std::make_error_code(std::errc::operation_not_permitted),
            "not overwriting a settings file that could not be read at start"};
  return SaveSettingsFile(path_, image);
}

}  // namespace kvx

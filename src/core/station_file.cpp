#include "core/station_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvx {
namespace fs = std::filesystem;

namespace {

std::error_code Errno(int e) { return std::error_code(e, std::generic_category()); }

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// A refusal that names the path and what was found there.
OpenedFile RefuseKind(const fs::path& path, unsigned mode) {
  OpenedFile r;
  r.kind = FileKindText(mode);
  if (S_ISLNK(mode)) {
    r.error = Errno(ELOOP);
    r.message = path.string() + " is a symbolic link; the station does not follow links here";
  } else {
    r.error = std::make_error_code(std::errc::invalid_argument);
    r.message = path.string() + " is " + r.kind + ", not a regular file; not opened";
  }
  return r;
}

// The refusal for a failed open: what is at the path when that explains it
// (a link the open did not follow, a pipe without a reader, a folder), else
// the system's reason.
OpenedFile RefuseOpen(const fs::path& path, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV || err == ETXTBSY) &&
      ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return RefuseKind(path, st.st_mode);
  OpenedFile r;
  r.error = Errno(err);
  r.message = path.string() + ": " + std::strerror(err);
  return r;
}

// Checks the kind of an open descriptor and makes it blocking.
OpenedFile Accept(const fs::path& path, UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return RefuseOpen(path, errno);
  if (!S_ISREG(st.st_mode)) return RefuseKind(path, st.st_mode);
  // Reads and writes of a regular file block as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  OpenedFile r;
  r.fd = std::move(fd);
  return r;
}

constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens `path` with `flags`, creating it with exactly `mode` (not narrowed or
// widened by the umask) when it does not exist. An existing file is opened as
// it is, its mode unchanged.
int OpenOrCreate(const fs::path& path, int flags, mode_t mode) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), flags | kNoFollow);
    if (fd >= 0 || errno != ENOENT) return fd;
    // O_EXCL never follows a link, not even a dangling one (EEXIST).
    fd = ::open(path.c_str(), flags | kNoFollow | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Made by someone else meanwhile (or a dangling link): look again.
  }
  errno = EEXIST;
  return -1;
}

// A hold of a folder's lock file (flock). Not held when the lock file cannot
// be opened: a replace goes on without it, a clean-up removes nothing. Only
// the clean-up creates the lock file, so a replace in a folder no station
// cleans up (the operator's own folder of an export) leaves nothing there.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, int operation, bool create)
      : fd_(create ? OpenOrCreate(folder / kFolderLockName, O_RDONLY, NewFileMode(folder))
                   : ::open((folder / kFolderLockName).c_str(), O_RDONLY | kNoFollow)) {
    if (!fd_) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_.reset();
      return;
    }
    int r;
    do r = ::flock(fd_.get(), operation);
    while (r != 0 && errno == EINTR);
    held_ = r == 0;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool held_ = false;
};

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  const int r = ::close(fd_);
  fd_ = -1;
  return r;
}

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

FdReadBuffer::int_type FdReadBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = n < 0;
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

bool WriteAllTo(int fd, const void* dataIn, std::size_t size) {
  auto data = static_cast<const std::uint8_t*>(dataIn);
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

mode_t NewFileMode(const fs::path& folder) {
  struct stat st {};
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID)) return 0660;
  return 0600;
}

OpenedFile OpenFileForReading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | kNoFollow));
  if (!fd) return RefuseOpen(path, errno);
  return Accept(path, std::move(fd));
}

OpenedFile OpenFileForAppend(const fs::path& path) {
  UniqueFd fd(OpenOrCreate(path, O_WRONLY | O_APPEND, NewFileMode(FolderOf(path))));
  if (!fd) return RefuseOpen(path, errno);
  return Accept(path, std::move(fd));
}

OpenedFile OpenFileForOverwrite(const fs::path& path) {
  UniqueFd fd(OpenOrCreate(path, O_WRONLY, NewFileMode(FolderOf(path))));
  if (!fd) return RefuseOpen(path, errno);
  OpenedFile r = Accept(path, std::move(fd));
  // Emptied only once it is known to be a regular file.
  if (r && ::ftruncate(r.fd.get(), 0) != 0) return RefuseOpen(path, errno);
  return r;
}

void SyncFolderOf(const fs::path& file) {
  UniqueFd dir(::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

OpenedFile OpenRegularFile(const fs::path& path, int flags) {
  const int access = flags & ~O_CREAT;
  UniqueFd fd((flags & O_CREAT) ? OpenOrCreate(path, access, NewFileMode(FolderOf(path)))
                                : ::open(path.c_str(), access | kNoFollow));
  if (!fd) return RefuseOpen(path, errno);
  return Accept(path, std::move(fd));
}

OpenedFile CreateNewFile(const fs::path& path) {
  const mode_t mode = NewFileMode(FolderOf(path));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kNoFollow, mode));
  if (!fd) return RefuseOpen(path, errno);
  // Exactly the mode, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return RefuseOpen(path, errno);
  return Accept(path, std::move(fd));
}

bool ReadWholeFile(const fs::path& path, std::uintmax_t maxBytes, std::string& text,
                   std::string& message, bool* missing) {
  if (missing) *missing = false;
  OpenedFile f = OpenFileForReading(path);
  if (!f) {
    if (missing) *missing = f.missing();
    message = f.message;
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    message = path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (std::uintmax_t(st.st_size) > maxBytes) {
    message = path.string() + " is larger than " + std::to_string(maxBytes) + " bytes; not read";
    return false;
  }
  text.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      message = path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + std::size_t(n) > maxBytes) {
      message = path.string() + " is larger than " + std::to_string(maxBytes) + " bytes; not read";
      return false;
    }
    text.append(buffer, std::size_t(n));
  }
  return true;
}

std::string StaleTemporaryPrefix(const fs::path& path) {
  return "." + path.filename().string() + ".";
}

FileStep ReplaceFileCrashSafe(const fs::path& path,
                              const std::function<const char*(int fd)>& fill) {
  const fs::path dir = FolderOf(path);
  // Keep the mode of the file being replaced; a new file gets the folder's.
  // What is there must be a regular file: a link is not replaced by a file,
  // nor followed.
  mode_t mode = NewFileMode(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      const OpenedFile refused = RefuseKind(path, st.st_mode);
      return {refused.error, "the existing file is " + refused.kind + ", not a regular file"};
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return {Errno(errno), "read the existing file"};
  }
  // Held while the temporary exists: a clean-up at another process's start
  // waits for no one and removes nothing while it is held.
  const FolderLock lock(dir, LOCK_SH, false);
  std::string temp = (dir / (StaleTemporaryPrefix(path) + "XXXXXX")).string();
  // mkostemp creates with O_EXCL: never through a link, never an existing file.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return {Errno(errno), "create temporary file"};
  auto fail = [&](const char* step) {
    FileStep r{Errno(errno), step};
    ::unlink(temp.c_str());
    return r;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("set permissions");
  if (const char* step = fill(fd.get())) return fail(step);
  if (::fsync(fd.get()) != 0) return fail("flush to disk");
  if (fd.close() != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace");
  // Make the rename itself durable.
  SyncFolderOf(path);
  return {};
}

FileStep ReplaceFileBytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return ReplaceFileCrashSafe(path, [&](int fd) {
    return WriteAllTo(fd, bytes.data(), bytes.size()) ? nullptr : "write";
  });
}

std::vector<fs::path> RemoveStaleTemporaries(const fs::path& path) {
  // Only what ReplaceFileCrashSafe makes: "." + name + "." + the six
  // characters mkostemp puts in place of XXXXXX, a regular file of this user,
  // and only while no replace in the folder holds its lock: then no process
  // is writing such a file, and any that exists was left by a kill.
  std::vector<fs::path> removed;
  const fs::path dir = FolderOf(path);
  const FolderLock lock(dir, LOCK_EX | LOCK_NB, true);
  if (!lock.held()) return removed;
  const std::string prefix = StaleTemporaryPrefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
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

}  // namespace kvx

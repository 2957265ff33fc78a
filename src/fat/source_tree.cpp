#include "fat/source_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fat/fat_names.h"

namespace kvx::fat {
namespace fs = std::filesystem;
namespace {

std::string Quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// Closes the directory stream on every way out.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace

std::size_t SourceFile::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (fd && done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

std::optional<SourceFolder> SourceFolder::OpenRoot(const fs::path& path, std::string& problem) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    problem = "cannot read the folder " + Quoted(path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return SourceFolder(std::move(fd), path);
}

std::string SourceFolder::list(std::vector<SourceEntry>& out) const {
  out.clear();
  const std::string cannot = "cannot read the folder " + Quoted(path_) + ": ";
  // The stream takes a descriptor of its own, so the folder's stays open for
  // the opens below it.
  const int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return cannot + std::strerror(errno);
  DirStream stream{::fdopendir(dup)};
  if (!stream.dir) {
    const int err = errno;
    ::close(dup);
    return cannot + std::strerror(err);
  }
  std::vector<SourceEntry> folders, files;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(stream.dir);
    if (!d) {
      if (errno != 0) return cannot + std::strerror(errno);
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    SourceEntry e{name, path_ / name, false};
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return "cannot read " + Quoted(e.path) + ": " + std::strerror(errno);
    }
    // Named as "name" in "folder", so that a message shows the name even
    // where the folder's path is long.
    const std::string named = "\"" + name + "\" in " + Quoted(path_);
    if (S_ISLNK(st.st_mode))
      return named +
             " is a symbolic link; links are not copied, wherever they point (one could lead "
             "out of the copied folder)";
    if (std::string why = WindowsNameProblem(name); !why.empty())
      return named + " is refused: " + why;
    e.folder = S_ISDIR(st.st_mode);
    (e.folder ? folders : files).push_back(std::move(e));
  }
  auto byName = [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  out = std::move(folders);
  out.insert(out.end(), std::make_move_iterator(files.begin()),
             std::make_move_iterator(files.end()));
  return {};
}

std::optional<SourceFolder> SourceFolder::openFolder(const SourceEntry& e,
                                                     std::string& problem) const {
  UniqueFd fd(::openat(fd_.get(), e.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    problem = errno == ELOOP || errno == ENOTDIR
                  ? Quoted(e.path) + " is no longer a folder (a symbolic link is not followed)"
                  : "cannot read the folder " + Quoted(e.path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return SourceFolder(std::move(fd), e.path);
}

SourceFile SourceFolder::openFile(const SourceEntry& e) const {
  // Non-blocking, so that a pipe or a device among the files cannot hang the
  // copy; anything but a regular file becomes an empty file.
  SourceFile f;
  f.fd = UniqueFd(
      ::openat(fd_.get(), e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (f.fd && (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) f.fd = UniqueFd();
  if (f.fd) f.size = std::uint64_t(st.st_size);
  return f;
}

}  // namespace kvx::fat

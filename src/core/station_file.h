#pragma once
// How the station opens the files of its folder and the files the operator
// names (config.dat, kvx-station.ini, last-results.ini, production logs,
// exported flash types, simulation profiles, exported disk images, ...).
//
// - Nothing is followed: the last part of the name is opened with O_NOFOLLOW,
//   so a symbolic link planted in the folder cannot redirect a read or a
//   write to another file. A link is refused by name.
// - Nothing blocks on open: the open is non-blocking and the descriptor's
//   kind is checked before any read or write. A named pipe, folder, socket or
//   device is refused with a message naming the path and what it is.
// - Replacing is crash-safe: the new content goes to a temporary file created
//   exclusively in the same folder, is flushed and renamed over the file.
// - Files the station creates are readable by their owner only (0600), or by
//   owner and group (0660) in a folder shared with a group: one whose
//   set-group-ID bit is set. Never by all, whatever the umask. A file that
//   already exists keeps its mode when it is replaced or appended to.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <streambuf>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kvx {

// Owns a file descriptor; closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and returns close's result (a deferred write error shows here).
  int close();

 private:
  int fd_ = -1;
};

// What a stat mode names, for a message: "a named pipe", "a folder", ...
std::string FileKindText(unsigned mode);

// The result of opening a file. On failure `message` is a whole sentence for
// the operator that names the path ("/x/log.csv is a named pipe, not a
// regular file; not opened"), and `error` the cause (ENOENT for a missing
// file, ELOOP for a symbolic link, EINVAL for another kind than a file).
struct OpenedFile {
  UniqueFd fd;
  std::error_code error;
  std::string message;
  std::string kind;  // when refused for its kind: FileKindText of what is there
  explicit operator bool() const { return bool(fd); }
  bool missing() const { return error == std::errc::no_such_file_or_directory; }
};

// Opens a regular file for reading. Blocking reads afterwards.
OpenedFile OpenFileForReading(const std::filesystem::path& path);

// Opens a regular file for appending, creating it (NewFileMode) when missing.
OpenedFile OpenFileForAppend(const std::filesystem::path& path);

// Opens a regular file for writing from its start, emptied (created with
// NewFileMode when missing).
OpenedFile OpenFileForOverwrite(const std::filesystem::path& path);

// Opens a regular file with `flags`: O_RDONLY or O_RDWR, with O_APPEND and
// O_CREAT as wanted; a file O_CREAT makes gets NewFileMode of its folder.
OpenedFile OpenRegularFile(const std::filesystem::path& path, int flags);

// Creates a file that was not there (O_EXCL: never through a link, not even a
// dangling one), read and write, with NewFileMode of its folder. Something
// already at the path: `error` is EEXIST.
OpenedFile CreateNewFile(const std::filesystem::path& path);

// Reads a whole regular file of at most `maxBytes`; false with `message` set
// (and `missing` true for a file that does not exist) otherwise.
bool ReadWholeFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string& text,
                   std::string& message, bool* missing = nullptr);

// The mode of a file the station creates in `folder`: 0660 when the folder
// has its set-group-ID bit (a folder shared with a group: the files inherit
// its group), 0600 otherwise.
mode_t NewFileMode(const std::filesystem::path& folder);

// The outcome of a replace: empty `error` on success, else the failing step
// ("create temporary file", "write", "flush to disk", "replace", ...).
struct FileStep {
  std::error_code error;
  std::string step;
};

// Replaces `path` crash-safely with what `fill` writes to the descriptor it
// is given (`fill` returns the failing step, or nullptr). The temporary file
// is created exclusively (never through a link) under a shared hold of the
// folder's lock (see RemoveStaleTemporaries), gets the mode of the file it
// replaces (NewFileMode for a new file), is flushed and renamed over `path`.
// Refused when `path` is a symbolic link or not a regular file.
FileStep ReplaceFileCrashSafe(const std::filesystem::path& path,
                              const std::function<const char*(int fd)>& fill);
FileStep ReplaceFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// "." + the file's name + ".": the start of its temporaries' names.
std::string StaleTemporaryPrefix(const std::filesystem::path& path);

// The lock file of a folder (".kvx-station.lock"), made by the first
// clean-up there (a station's start): every replace in the folder holds it
// shared while its temporary exists.
inline constexpr const char* kFolderLockName = ".kvx-station.lock";

// Removes the temporary files a replace of `path` leaves behind when its
// process is killed during it (".config.dat.XXXXXX" next to it) and returns
// them. Only this user's regular files of exactly that name pattern, and only
// while no replace of any process is under way in the folder: the folder's
// lock is taken exclusively without waiting, and when another process holds
// it nothing is removed (its temporary may be one it is still writing).
std::vector<std::filesystem::path> RemoveStaleTemporaries(const std::filesystem::path& path);

// A read buffer over an open descriptor, for a std::istream over a file
// opened with OpenFileForReading. A read error ends the stream (eof) and is
// kept in failed().
class FdReadBuffer : public std::streambuf {
 public:
  explicit FdReadBuffer(int fd) : fd_(fd) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  bool failed_ = false;
  char buffer_[64 * 1024];
};

// Flushes the folder that holds `file` to the disk, so that a name created
// or renamed there survives a crash (best effort: a folder that cannot be
// opened is left as it is).
void SyncFolderOf(const std::filesystem::path& file);

// Writes all of `data`; false on an error (errno set).
bool WriteAllTo(int fd, const void* data, std::size_t size);

}  // namespace kvx

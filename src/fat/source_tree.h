#pragma once
// The host folder trees the station copies onto produced disks (LoginFiles/,
// BootFiles/, the zone-0 folder), walked the one way both copies use: into
// the disk's FAT volume through the device, and onto a mounted volume.
//
// Every folder is opened by descriptor below the one before, never following
// a symbolic link, and listed before anything in it is copied. The listing
// refuses the folder, naming the entry and why, when it holds:
//   - a symbolic link, wherever it points: a link could lead out of the
//     copied folder (to the station's own files, a key, /etc/shadow) and put
//     what it points to onto every disk;
//   - a name Windows cannot open (fat_names.h, WindowsNameProblem).
// The folder given as the tree's root may itself be a link: it is the
// station's own setting. Files are opened without following a link, so one
// planted between the listing and the copy is not followed either.

#include "core/station_file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvx::fat {

struct SourceEntry {
  std::string name;            // as the host gives it (UTF-8 by convention)
  std::filesystem::path path;  // the folder's path / name, for messages
  bool folder = false;
};

// A source file opened for reading: a regular file, or nothing (a file that
// cannot be read, a pipe or a device is copied as an empty file).
struct SourceFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  // Fills `out` as far as the file goes; a read error ends the file there.
  std::size_t read(std::span<std::uint8_t> out);
};

class SourceFolder {
 public:
  // The tree's root. Nothing, with `problem` set, when it is not a folder
  // that can be read.
  static std::optional<SourceFolder> OpenRoot(const std::filesystem::path& path,
                                              std::string& problem);

  // The folders first, then the other entries, each in byte order of their
  // names. Empty text, or why the folder is refused (see above) or cannot
  // be read; nothing of it is copied then.
  std::string list(std::vector<SourceEntry>& out) const;
  // A sub-folder listed by list(). Nothing, with `problem` set, when it is
  // no longer a folder (a link put in its place is not followed).
  std::optional<SourceFolder> openFolder(const SourceEntry& e, std::string& problem) const;
  // A file listed by list(), not following a link, without blocking on a
  // pipe.
  SourceFile openFile(const SourceEntry& e) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  SourceFolder(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kvx::fat

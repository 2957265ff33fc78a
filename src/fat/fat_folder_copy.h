#pragma once
// Copies host folder trees into the root of a disk's FAT volume by writing
// the volume's sectors directly (through the job's device handle in
// production), so the copy needs no mount and no right beyond the device
// node. It keeps the folder copy's rules: folders are made before the files
// in them, a source file that cannot be read leaves an empty file, a file
// or folder already on the volume is overwritten or merged into.
//
// Data goes out in whole clusters, several per write; the FAT is changed in
// memory and written to every FAT copy (with the FAT32 FSInfo summary) by
// finish(), each folder's entries when the folder is done.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fat/sector_io.h"

namespace kvx::fat {

class FatAccess;

struct FolderCopyHooks {
  // Polled before every file and every batch of a file.
  std::function<bool()> stopRequested;
  // A file's copy goes on (called per batch), for the progress display.
  std::function<void(const std::string& fileName)> progress;
};

struct FolderCopyResult {
  bool stopped = false;
  std::string problem;  // empty: copied
  bool ok() const { return !stopped && problem.empty(); }
};

class FatFolderCopy {
 public:
  FatFolderCopy(SectorIo& io, FolderCopyHooks hooks);
  ~FatFolderCopy();

  // Finds the volume and checks its boot sector. Empty text, or why there
  // is no volume to copy into.
  std::string open();
  // Copies the tree below `source` into the volume's root folder.
  FolderCopyResult copy(const std::filesystem::path& source);
  // Writes the FAT and the FSInfo summary; also after a failed or stopped
  // copy, which leaves the volume consistent with what was copied.
  std::string finish();

 private:
  SectorIo& io_;
  FolderCopyHooks hooks_;
  std::unique_ptr<FatAccess> fat_;
};

}  // namespace kvx::fat

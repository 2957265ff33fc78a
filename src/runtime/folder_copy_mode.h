#pragma once
// How the folder copies reach a produced disk: the station setting
// [Station] FolderCopy=auto|mount|direct of kvx-station.ini, and the way it
// gives for a disk.

#include <optional>
#include <string_view>

namespace kvx {

inline constexpr const char* kFolderCopyKey = "FolderCopy";

enum class FolderCopyMode { Auto, Mount, Direct };

// "auto", "mount" or "direct" (any case, blanks around allowed; empty is
// auto); nothing for any other text.
std::optional<FolderCopyMode> ParseFolderCopyMode(std::string_view text);

enum class FolderCopyWay {
  StandInFolder,  // simulation: a folder per port stands in for the mount point
  KernelMount,    // the kernel mounts the volume (or a desktop automounter does)
  ThroughDevice,  // the station writes the FAT volume through the device handle
};

// auto: real disks are mounted by the kernel when the station may mount and
// written through the device otherwise; simulated disks keep their stand-in
// folder. mount: the kernel mount (the stand-in folder in simulation).
// direct: through the device, simulated disks too.
FolderCopyWay ChooseFolderCopyWay(FolderCopyMode mode, bool simulated, bool mayMount);

}  // namespace kvx

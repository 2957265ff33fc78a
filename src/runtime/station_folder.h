#pragma once
// Where the station folder is when --home names none.
//
// A build tree, or any folder that holds the executables with Lang/ beside
// them, is its own station folder, as it has always been. An installed
// station (its executables in <prefix>/bin, the shipped files in
// <prefix>/share/kvx-station) keeps its state in the user's data folder,
// $XDG_DATA_HOME/kvx-station (~/.local/share/kvx-station without it): the
// installed folders belong to the package and are not writable by the
// operator. The first start makes that folder and copies the shipped
// language files into it; files already there are never overwritten.

#include <filesystem>
#include <string>

namespace kvx {

struct StationFolder {
  std::filesystem::path path;
  std::string error;  // non-empty when the folder could not be made
};

// `xdgDataHome` and `home` are the values of XDG_DATA_HOME and HOME (null
// when unset).
StationFolder DefaultStationFolder(const std::filesystem::path& exeDir, const char* xdgDataHome,
                                   const char* home);

// The folder of the shipped files of an installed station, or empty when
// `exeDir` is not an installed station's bin folder.
std::filesystem::path InstalledShareFolder(const std::filesystem::path& exeDir);

}  // namespace kvx

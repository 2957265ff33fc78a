#pragma once
// What both front ends tell the operator about the station folder: the
// default --help names, and the notes said once at start-up on stderr when
// the folder named with --home does not exist or has no config.dat. Kept in
// one place so that kvx-mp and kvx-station say the same. The notes come
// without the program's prefix.

#include <filesystem>
#include <string>
#include <system_error>

#include "config/settings_file.h"

namespace kvx {

// The default of --home (see DefaultStationFolder): a program with Lang/
// beside it (a build tree, an unpacked folder) uses its own folder; an
// installed one uses the user's data folder, made on the first start.
inline constexpr const char* kStationFolderDefaultHelp =
    "default: the program's own folder when Lang/ is beside it (a build tree), else "
    "$XDG_DATA_HOME/kvx-station (~/.local/share/kvx-station), made on the first start";

// A folder named with --home is never made: a mistyped name would otherwise
// become a new, empty station. Empty when something is there (a file in its
// place is refused by the runtime with its own reason).
inline std::string MissingStationFolderNote(const std::string& program,
                                            const std::filesystem::path& home) {
  std::error_code ec;
  if (std::filesystem::symlink_status(home, ec).type() != std::filesystem::file_type::not_found)
    return {};
  return "station folder " + home.string() + " does not exist; " + program +
         " does not make a folder named with --home: make it first (mkdir -p " + home.string() +
         ") or leave --home out for the default folder";
}

// Which settings a station folder without config.dat works with: the
// built-in demo settings in simulation, else an empty (all-zero) settings
// image. Empty when config.dat is there.
inline std::string MissingSettingsFileNote(const std::filesystem::path& home, bool demoSettings) {
  std::error_code ec;
  const std::filesystem::path file = home / kSettingsFileName;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found)
    return {};
  const std::string what =
      demoSettings ? "the built-in demo settings for the simulated disks are used"
                   : "empty settings (an all-zero settings image) are used";
  return "no " + file.string() + ": " + what +
         " until the settings are saved, which writes the file";
}

}  // namespace kvx

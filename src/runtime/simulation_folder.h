#pragma once
// Where a simulated station keeps its own files.
//
// Trying the simulator must never change the real station: a `--sim` or
// `--sim-profile` run keeps its settings (config.dat, with its serial
// counter), its ini file (port records, language hint, station settings),
// the last results, its job queue and its stand-in volumes in the folder
// "sim" inside the station folder. The station folder's own files are only
// read, and only once: a simulated run that finds no config.dat or ini file
// of its own starts from a copy of the station's (the ini without its port
// records, which name real sockets), so trying one's real settings on
// simulated disks still works. Deleting the folder starts over from them.
//
// The folder is made like the station's files: only for the user, or for
// the group when the station folder is shared (its set-group-ID bit). A
// link or anything else than a folder at its place is refused, never
// followed.

#include <filesystem>
#include <string>
#include <vector>

namespace kvx {

inline constexpr const char* kSimulationFolderName = "sim";

struct SimulationFolder {
  std::filesystem::path path;      // the folder of the simulated station's files
  std::vector<std::string> notes;  // what was copied from the station folder
  std::string error;               // non-empty: the folder cannot be used
};

// Makes <home>/sim when missing and copies the station's config.dat and ini
// file (without its section `portsSection`) into it where it has none of
// its own. `readOnly` (a command that only
// reads): nothing is made or copied; without a folder of its own the run
// reads the station folder's files, as the copy would have given them.
SimulationFolder PrepareSimulationFolder(const std::filesystem::path& home,
                                         const std::string& settingsFileName,
                                         const std::string& iniFileName, const char* portsSection,
                                         bool readOnly);

}  // namespace kvx

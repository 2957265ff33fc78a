#include "runtime/simulation_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "config/ini_file.h"
#include "config/settings_file.h"
#include "core/station_file.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// Far beyond any settings image (a longer config.dat keeps its tail); a
// larger file is not copied.
constexpr std::uintmax_t kLargestCopiedFile = 16u << 20;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A station file to copy into the simulation folder: read before the
// folder is made, so a refused start leaves the station folder as it was.
struct Seed {
  std::string name;
  std::string text;
  bool present = false;
};

// Reads the station's `name` unless the simulation folder has its own.
// `portsSection` (of an ini file) is left out of the copy. A file that
// cannot be read is said in `notes`; with `refuseOdd` a link, pipe or
// folder in its place is an error, as it is for a station on real disks.
bool ReadSeed(const fs::path& home, const fs::path& folder, const std::string& name,
              const char* portsSection, bool refuseOdd, Seed& seed, SimulationFolder& out) {
  seed.name = name;
  std::error_code ec;
  if (fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found) return true;
  std::string message;
  bool missing = false;
  if (!ReadWholeFile(home / name, kLargestCopiedFile, seed.text, message, &missing)) {
    if (missing) return true;
    struct stat st {};
    if (refuseOdd && ::lstat((home / name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out.error = message;
      return false;
    }
    out.notes.push_back(message + "; the simulated station starts without it");
    return true;
  }
  if (portsSection) {
    IniDocument doc = IniDocument::Parse(seed.text);
    doc.erase(portsSection);
    seed.text = doc.Serialize();
  }
  seed.present = true;
  return true;
}

void WriteSeed(const fs::path& home, const fs::path& folder, const Seed& seed, bool withoutPorts,
               std::vector<std::string>& notes) {
  if (!seed.present) return;
  const fs::path own = folder / seed.name;
  if (const FileResult r = WriteFileAtomically(own, Bytes(seed.text)); !r) {
    notes.push_back(own.string() + ": " + r.describe() +
                    "; the simulated station starts without it");
    return;
  }
  notes.push_back("the simulated station keeps its own " + seed.name + " in " + folder.string() +
                  ", copied from " + (home / seed.name).string() +
                  (withoutPorts ? " without its port records" : ""));
}

}  // namespace

SimulationFolder PrepareSimulationFolder(const fs::path& home, const std::string& settingsFileName,
                                         const std::string& iniFileName, const char* portsSection,
                                         bool readOnly) {
  SimulationFolder out;
  const fs::path folder = home / kSimulationFolderName;
  struct stat st {};
  const bool exists = ::lstat(folder.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    out.error = "cannot look at " + folder.string() + ": " + std::strerror(errno);
    return out;
  }
  if (exists && !S_ISDIR(st.st_mode)) {
    out.error = folder.string() + " is " + FileKindText(st.st_mode) +
                ", not a folder; a simulated station keeps its files only in a folder there";
    return out;
  }
  if (readOnly) {
    // Nothing is made; without a folder of its own the run reads what a
    // first run would copy, and with nothing to copy it names the folder
    // where a first run would save.
    std::error_code ec;
    const bool stationFiles =
        fs::symlink_status(home / settingsFileName, ec).type() != fs::file_type::not_found ||
        fs::symlink_status(home / iniFileName, ec).type() != fs::file_type::not_found;
    out.path = exists || !stationFiles ? folder : home;
    return out;
  }
  Seed settings;
  Seed ini;
  if (!ReadSeed(home, folder, settingsFileName, nullptr, true, settings, out) ||
      !ReadSeed(home, folder, iniFileName, portsSection, false, ini, out))
    return out;
  if (!exists) {
    // In a station folder shared with a group (its set-group-ID bit) the
    // group may use the folder as it may use the files.
    struct stat homeStat {};
    const bool shared = ::stat(home.c_str(), &homeStat) == 0 && (homeStat.st_mode & S_ISGID);
    // Its mode is set whatever the umask, as the files' modes are.
    const mode_t mode = shared ? (S_ISGID | 0770) : 0700;
    if (::mkdir(folder.c_str(), mode) != 0 || ::chmod(folder.c_str(), mode) != 0) {
      out.error = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return out;
    }
  }
  out.path = folder;
  WriteSeed(home, folder, settings, false, out.notes);
  WriteSeed(home, folder, ini, true, out.notes);
  return out;
}

}  // namespace kvx

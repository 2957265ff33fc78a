#include "runtime/station_folder.h"

#include <system_error>

#include "core/station_file.h"

namespace kvx {

namespace fs = std::filesystem;

namespace {
// A shipped language file is a few kilobytes.
constexpr std::uintmax_t kMaxShippedFileBytes = 16u << 20;
}  // namespace

fs::path InstalledShareFolder(const fs::path& exeDir) {
  std::error_code ec;
  // Lang/ beside the executables: a build tree or a self-contained folder.
  if (fs::is_directory(exeDir / "Lang", ec)) return {};
  const fs::path share = exeDir.parent_path() / "share" / "kvx-station";
  if (exeDir.filename() != "bin" || !fs::is_directory(share / "Lang", ec)) return {};
  return share;
}

StationFolder DefaultStationFolder(const fs::path& exeDir, const char* xdgDataHome,
                                   const char* home) {
  StationFolder out;
  const fs::path share = InstalledShareFolder(exeDir);
  if (share.empty()) {
    out.path = exeDir;
    return out;
  }
  // XDG: a relative XDG_DATA_HOME is invalid and is ignored.
  fs::path data;
  if (xdgDataHome && *xdgDataHome && fs::path(xdgDataHome).is_absolute())
    data = xdgDataHome;
  else if (home && *home)
    data = fs::path(home) / ".local" / "share";
  else {
    out.error = "neither XDG_DATA_HOME nor HOME is set; name the station folder with --home";
    return out;
  }
  out.path = data / "kvx-station";
  std::error_code ec;
  fs::create_directories(out.path / "Lang", ec);
  if (ec) {
    out.error = "cannot make the station folder " + out.path.string() + ": " + ec.message();
    return out;
  }
  for (const auto& e : fs::directory_iterator(share / "Lang", ec)) {
    if (!e.is_regular_file(ec)) continue;
    const fs::path target = out.path / "Lang" / e.path().filename();
    // Whatever is there already (a link too) is left alone; a new copy is
    // made crash-safely and never through a link.
    std::error_code there;
    if (fs::symlink_status(target, there).type() != fs::file_type::not_found) continue;
    // The package's own file may be a link (to a shared copy): it is read
    // where it leads.
    std::string text, message;
    std::error_code resolved;
    const fs::path source = fs::canonical(e.path(), resolved);
    if (resolved || !ReadWholeFile(source, kMaxShippedFileBytes, text, message)) {
      if (resolved) message = resolved.message();
      out.error = "cannot copy " + e.path().string() + ": " + message;
      return out;
    }
    const FileStep copied = ReplaceFileBytes(
        target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (copied.error) {
      out.error = "cannot copy " + e.path().string() + " to " + target.string() + ": " +
                  copied.step + ": " + copied.error.message();
      return out;
    }
  }
  if (ec) out.error = "cannot read " + (share / "Lang").string() + ": " + ec.message();
  return out;
}

}  // namespace kvx

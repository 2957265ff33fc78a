/*
 * Loads and saves the settings image file and checks a loaded image for values no settings page
 * would store. LoadSettingsFile zeroes the whole image, opens only a regular file, reads up to one
 * image of bytes and reads one more byte to tell an exact file from a longer one. SaveSettingsFile
 * writes the image, then copies whatever the old file holds past the image, all inside
 * ReplaceFileCrashSafe. SettingsStore joins the two: its Load records whether the file existed but
 * could not be read, and its Save then refuses to write.
 */
#include "config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "config/setting_table.h"
#include "core/messages.h"

namespace kvx {
namespace {

// Called right after the failing call, before anything else can change errno.
std::error_code LastError() {
  return std::error_code(errno, std::generic_category());
}

// Reads up to `size` bytes; returns the count read, or -1 on an error.
ssize_t ReadUpTo(int fd, std::uint8_t* data, std::size_t size) {
  // Short reads are continued and EINTR is retried; end of file stops early, so a 1000-byte file
  // read into a full image returns 1000.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  return ssize_t(got);
}

FileResult FromStep(FileStep s) { return {s.error, std::move(s.step)}; }

}  // namespace

// Each failed check appends "name value (allowed)"; a choice's limit and allowed text come from
// its table row, so the check and the window's drop-downs agree.
std::vector<std::string> ImplausibleSettings(const ConfigImage& image) {
  std::vector<std::string> out;
  auto check = [&](const char* name, unsigned value, bool ok, const char* allowed) {
    if (!ok) out.push_back(std::string(name) + " " + std::to_string(value) + " (" + allowed + ")");
  };
  // A stored choice beyond the setting's choices.
  auto choice = [&](const char* name, unsigned value) {
    const SettingRow& row = SettingNamed(name);
    // Values are unsigned, so only the upper bound needs checking: the lower bound is 0.
    check(name, value, value <= unsigned(row.max), row.rangeText().c_str());
  };
  choice("SerialMode", image.SerialMode());
  choice("LedStatus", image.LedStatus());
  choice("WorkLed", image.WorkLed());
  choice("BootType", image.BootType());
  check("ActiveZoneCount", image.ActiveZoneCount(), image.ActiveZoneCount() <= 3, "0..3");
  for (int z = 0; z < 3; ++z) {
    const std::uint8_t t = image.ZoneDiskType(z);
    const std::string name = "DiskType_" + std::to_string(z);
    check(name.c_str(), t, t == kDiskRemovable || t == kDiskLocal || t == kDiskCdrom,
          "0x80, 0x00 or 0x85");
  }
  // Zero passes on its own, so the all-zero image is plausible; any other count must lie in the
  // row's range.
  const unsigned levels = image.LevelCountRaw();
  const SettingRow& levelRow = SettingNamed("LevelCount");
  check("LevelCount", levels,
        levels == 0 || (levels >= unsigned(levelRow.min) && levels <= unsigned(levelRow.max)),
        levelRow.rangeText().c_str());
  const SettingRow& scanRow = SettingNamed("ScanCount");
  // Only the maximum is checked here, so a stored zero is accepted.
  check("ScanCount", image.ScanCount(), image.ScanCount() <= unsigned(scanRow.max),
        scanRow.rangeText().c_str());
  return out;
}

// Empty on success; otherwise prefers the station's own text for the error number and falls back
// to the error code's message.
std::string FileResult::describe() const {
  if (!error) return {};
  std::string text = SystemErrorText(error.value());
  if (text.empty()) text = error.message();
  return step + ": " + text;
}

FileResult WriteFileAtomically(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
  return FromStep(ReplaceFileBytes(path, bytes));
}

LoadResult LoadSettingsFile(const std::filesystem::path& path, ConfigImage& image) {
  auto bytes = image.bytes();
  // Zeroing first is what leaves zeros for Missing, NotAFile and every byte a short file does not
  // reach.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
  // Neither a link nor a named pipe (which would wait for a writer for ever)
  // is opened: only a regular file is read.
  OpenedFile f = OpenFileForReading(path);
  if (!f) {
    if (f.missing()) return {LoadStatus::Missing, {}};
    // A non-empty kind means the path exists but is not a regular file.
    if (!f.kind.empty()) return {LoadStatus::NotAFile, f.error, f.kind};
    return {LoadStatus::Unreadable, f.error};
  }
  const UniqueFd& fd = f.fd;
  const ssize_t n = ReadUpTo(fd.get(), bytes.data(), bytes.size());
  if (n < 0) {
    const auto err = LastError();
    // A partial read may already have filled some bytes; Unreadable promises an all-zero image.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
    return {LoadStatus::Unreadable, err};
  }
  if (std::size_t(n) < ConfigImage::kSize) return {LoadStatus::Short, {}};
  std::uint8_t probe;
  // One probe byte tells an exact-size file from a longer one; a probe that fails (-1) counts as
  // Loaded.
  const ssize_t more = ReadUpTo(fd.get(), &probe, 1);
  return {more > 0 ? LoadStatus::Long : LoadStatus::Loaded, {}};
}

FileResult SaveSettingsFile(const std::filesystem::path& path, const ConfigImage& image) {
  // The old file, for the bytes it holds beyond the image; streamed, so a
  // long file never has to fit in memory.
  OpenedFile existing = OpenFileForReading(path);
  // A missing old file is fine (its descriptor is negative); any other failure to open returns
  // before a temporary file is made.
  if (!existing && !existing.missing()) {
    if (!existing.kind.empty())
      return {existing.error, "the existing file is " + existing.kind + ", not a regular file"};
    return {existing.error, "read the existing file"};
  }
  const UniqueFd& old = existing.fd;
  // The callback writes to the temporary file's descriptor and returns nullptr on success or the
  // name of the failed step.
  return FromStep(ReplaceFileCrashSafe(path, [&](int fd) -> const char* {
    const auto bytes = image.bytes();
    if (!WriteAllTo(fd, bytes.data(), bytes.size())) return "write";
    if (old.get() < 0) return nullptr;
    std::vector<std::uint8_t> chunk(64 * 1024);
    // pread starts at the image's size, so the old file's first kSize bytes are replaced by the
    // image; a 400000-byte file keeps its last 6784 bytes.
    for (off_t at = off_t(ConfigImage::kSize);;) {
      const ssize_t n = ::pread(old.get(), chunk.data(), chunk.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return "read the existing file";
      }
      if (n == 0) return nullptr;
      if (!WriteAllTo(fd, chunk.data(), std::size_t(n))) return "write";
      at += n;
    }
  }));
}

LoadResult SettingsStore::Load(ConfigImage& image) {
  const LoadResult r = LoadSettingsFile(path_, image);
  // Set on every Load, so a later Load that succeeds lets saving work again.
  unreadableAtLoad_ = r.status == LoadStatus::Unreadable || r.status == LoadStatus::NotAFile;
  return r;
}

FileResult SettingsStore::Save(const ConfigImage& image) const {
  // The image holds zeros, not the file's settings: writing it would destroy
  // the operator's data.
  if (unreadableAtLoad_)
    return {std::make_error_code(std::errc::operation_not_permitted),
            "not overwriting a settings file that could not be read at start"};
  return SaveSettingsFile(path_, image);
}

}  // namespace kvx

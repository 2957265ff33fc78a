/*
 * Puts each zone's file system onto the disk through the job's device commands, then the
 * private-zone record, and copies host folder trees onto the mounted volume. WriteFileSystems
 * walks zones 0 to 2 with a sector cursor. Each zone gets a TFAT volume (or, for a CD-ROM zone 0,
 * the image file), wrapped as an ImageSource and handed to WriteImage, up to five attempts per
 * zone. WriteImage writes 64 KiB chunks and reads each one back to compare it. CopyTree recurses
 * through CopyInto and CopyFile, sharing PortJob's progress bar and stop flag, and the `first`
 * flag runs through the whole walk.
 */
#include "fat/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/config_image.h"
#include "core/result_line.h"
#include "core/station_file.h"
#include "core/sysinfo_layout.h"
#include "device/commands.h"
#include "fat/fat_volume.h"
#include "fat/private_zone_record.h"
#include "fat/source_tree.h"
#include "fat/zone_plan.h"

namespace kvx {
namespace {

// 128 sectors x 512 bytes = 65536 bytes, the size of both buffers in WriteImage.
constexpr std::uint32_t kChunkSectors = 128;  // 64 KiB per write
constexpr std::uint32_t kWriteTimeout = 5;
constexpr int kImageAttempts = 5;
constexpr std::size_t kCopyChunk = 128 * 1024;
constexpr int kCreateAttempts = 10;

using C = ConfigImage;
// Settings offsets of each zone's label field, indexed by zone number.
constexpr std::size_t kZoneLabel[3] = {C::kZone0Label, C::kZone1Label, C::kZone2Label};

// A text of the settings snapshot: up to its NUL, its field's end or the
// snapshot's end.
std::string SnapshotText(std::span<const std::uint8_t> s, std::size_t at, std::size_t width) {
  std::size_t n = 0;
  while (n < width && at + n < s.size() && s[at + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(s.data() + at), n);
}

// Returns `result` unchanged so a caller can fail in one statement; a cancel shows purple, any
// other message red, and the bar is reset to 0.
std::int32_t Fail(PortJob& job, MessageId id, std::int32_t result) {
  job.show(id, id == msg::kCancel ? BarColour::Purple : BarColour::Red);
  job.display.setPercent(0);
  return result;
}

// A zone's FAT metadata as an image; sectors past the metadata are not
// written (the zone's data area needs no initial content).
class FatImageSource final : public ImageSource {
 public:
  explicit FatImageSource(const fat::TFAT& fat) : fat_(fat) {}
  // Only metadata sectors are counted, so the data area is never written; before a good Build()
  // this is 0 and WriteImage fails with kOpenFileError.
  std::uint64_t size() const override { return std::uint64_t(fat_.imageSectors()) * 512; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // WriteImage's offsets are multiples of 65536, so the division is exact; ReadSectors
    // zero-fills past the image, so this never reports failure.
    fat_.ReadSectors(std::uint32_t(offset / 512), out);
    return true;
  }

 private:
  const fat::TFAT& fat_;
};

}  // namespace

FileImageSource::FileImageSource(std::filesystem::path path) {
  // Only a regular file: a named pipe would block the open, a link is not
  // followed.
  OpenedFile f = OpenFileForReading(path);
  struct stat st {};
  // fd_ is taken over only when fstat succeeds; otherwise ok() is false and size_ stays 0.
  if (f && fstat(f.fd.get(), &st) == 0) {
    fd_ = f.fd.release();
    size_ = std::uint64_t(st.st_size);
  }
}

FileImageSource::~FileImageSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileImageSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so it loops; 0 means end of file and stops early, a
    // negative count fails the read.
    const ssize_t n = pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0) return false;
    if (n == 0) break;
    done += std::size_t(n);
  }
  // Bytes past the end of the file, when it ended early, read as zero.
  std::fill(out.begin() + std::ptrdiff_t(done), out.end(), 0);
  return true;
}

std::int32_t WriteImage(PortJob& job, ImageSource& image, std::uint32_t first, int zones,
                        int& progress) {
  const std::uint64_t size = image.size();
  if (size == 0) return Fail(job, msg::kOpenFileError, msg::kOpenFileError);
  const DeviceHandle h = job.rec.hDevice;
  std::vector<std::uint8_t> chunk(kChunkSectors * 512), back(kChunkSectors * 512);
  const std::string text = job.messages.str(msg::kWritingConfig);
  const int base = progress;
  std::uint32_t sector = first;
  // Example: size 100000 gives offsets 0 and 65536; the second chunk has 34464 bytes, rounded up
  // to 34816 (68 sectors).
  for (std::uint64_t offset = 0; offset < size; offset += chunk.size(), sector += kChunkSectors) {
    if (job.stopRequested()) return Fail(job, msg::kCancel, msg::kCancel);
    const std::size_t bytes = std::size_t(std::min<std::uint64_t>(chunk.size(), size - offset));
    // Whole sectors: a file that ends inside a sector is padded with zeros.
    const std::size_t length = (bytes + 511) / 512 * 512;
    std::span<std::uint8_t> data(chunk.data(), length);
    if (!image.read(offset, data.first(bytes))) return Fail(job, msg::kOpenFileError, msg::kOpenFileError);
    std::fill(data.begin() + std::ptrdiff_t(bytes), data.end(), 0);
    // Each zone's image moves the bar by up to 10/zones points; with zones = 2, halfway through
    // adds int(2.5) = 2 to base.
    progress = base + int(10.0 / zones * double(offset) / double(size));
    job.rec.StatusText = text + ElapsedText(job.rec.ElapsedSeconds.load());
    job.display.setBar(job.rec.StatusText, BarColour::Blue, progress);
    // The same sector range is read back after the write; a failed write or read returns its
    // ScsiResult as it is.
    ScsiResult r = DiskWrite(job.commands, h, sector, std::uint32_t(length), data, 0, kWriteTimeout);
    if (r == 0)
      r = DiskRead(job.commands, h, sector, std::uint32_t(length),
                   std::span<std::uint8_t>(back.data(), length), 0, kWriteTimeout);
    if (r != 0) return Fail(job, msg::kFileVerifyError, r);
    if (std::memcmp(back.data(), data.data(), length) != 0)
      return Fail(job, msg::kFileVerifyError, msg::kFileVerifyError);
  }
  // The caller's progress continues from the percent the bar actually shows.
  progress = job.display.snapshot().percent;
  return 0;
}

std::array<std::uint8_t, private_record::kSize> PrivateZoneRecord(const FileSystemInputs& in,
                                                                 const std::string& serialText) {
  namespace pr = private_record;
  std::array<std::uint8_t, pr::kSize> record{};
  // The record starts zeroed, so a password of at most 16 characters is always followed by a NUL
  // at byte 16.
  const std::string pw = in.privatePassword.substr(0, pr::kPasswordChars);
  std::memcpy(record.data() + pr::kPassword, pw.data(), pw.size());
  std::memcpy(record.data() + pr::kConfigBytes, in.privateRecordBytes.data(),
              pr::kConfigByteCount);
  if (in.scramblePrivateRecord) {
    // Serial bytes past the text's end count as 0, which leaves the bytes they cover unchanged.
    auto key = [&](std::size_t i) -> std::uint8_t {
      return i < serialText.size() ? std::uint8_t(serialText[i]) : 0;
    };
    // Scrambled: password bytes 0..15 and reserved bytes 17..40; the NUL at byte 16 is skipped.
    for (std::size_t i = 0; i < pr::kPasswordChars; ++i)
      record[pr::kPassword + i] ^= key(i % pr::kKeyBytes);
    for (std::size_t i = 0; i < pr::kScrambledReservedBytes; ++i)
      record[pr::kScrambledReserved + i] ^= key(i % pr::kKeyBytes);
  }
  return record;
}

std::int32_t WriteFileSystems(PortJob& job, const FileSystemInputs& in) {
  FORMATINFO& rec = job.rec;
  const auto& settings = rec.Settings;
  // `size` moves the sector cursor; `build` below gives the volume size.
  const std::uint32_t size[3] = {rec.Zone0Sectors, rec.Zone1Sectors, rec.Zone2Sectors};
  // Each volume is built over its zone's place: the recorded size, or the
  // capped size of a zone whose fixed size did not fit (never the fixed size
  // itself, which may be larger than the disk, and never zone 0's share
  // before its cut to 8n - 1, which would reach into zone 1).
  const std::array<std::uint32_t, 3> build = FileSystemPlaces(
      rec.SysInfo[sysinfo::ZoneFlagsAt(0)], rec.SysInfo[sysinfo::ZoneFlagsAt(1)],
      {rec.Zone0Sectors, rec.Zone1Sectors, rec.Zone2Sectors}, rec.Zone0CapSectors,
      rec.Zone1CapSectors);
  // At least 1, so WriteImage's 10.0 / zones never divides by zero.
  const int zones = std::clamp(in.activeZoneCount, 1, 3);
  int progress = job.display.snapshot().percent;
  std::uint32_t sector = 0;

  for (int z = 0; z < 3; ++z) {
    std::int32_t result = 0;
    if (z == 0 && settings[C::kZone0DiskType] == kDiskCdrom) {
      const std::string storedIso = SnapshotText(settings, C::kIsoFile, C::kPathWidth);
      // An explicit input path wins; otherwise the path stored in the settings snapshot is used.
      FileImageSource iso(in.isoFile.empty() ? std::filesystem::path(storedIso) : in.isoFile);
      // An image that cannot be opened fails before anything is written.
      if (!iso.ok()) return Fail(job, msg::kOpenFileError, msg::kOpenFileError);
      for (int attempt = 0; attempt < kImageAttempts; ++attempt)
        if ((result = WriteImage(job, iso, sector, zones, progress)) == 0) break;
    } else if (build[std::size_t(z)] == 0) {
      // A zone with no build place writes nothing, and the cursor advance at the loop's end is
      // skipped too.
      continue;
    } else {
      fat::FatVolumeSettings fs;
      fs.sectors = build[std::size_t(z)];
      // Only zone 0 takes a boot type from the settings.
      fs.bootType = z == 0 ? settings[C::kBootType] : 0;
      fs.label = SnapshotText(settings, kZoneLabel[z], C::kLabelWidth);
      fat::TFAT volume(fs);
      if (const fat::FatError e = volume.Build(); e != fat::FatError::kNone) {
        rec.StatusText = fat::FatErrorText(e);
        job.display.setBar(rec.StatusText, BarColour::Red, 0);
        return -1;
      }
      // The min clamps each count at zero instead of letting it wrap.
      rec.FixedSectors -= std::min(rec.FixedSectors, volume.imageSectors());
      rec.DiskSectors -= std::min(rec.DiskSectors, volume.imageSectors());
      FatImageSource image(volume);
      for (int attempt = 0; attempt < kImageAttempts; ++attempt)
        if ((result = WriteImage(job, image, sector, zones, progress)) == 0) break;
    }
    // After five failed attempts this is the last attempt's result.
    if (result != 0) return result;
    sector += size[z];
  }

  // With ZoneOverflow set, no private-zone record is written.
  if (rec.ZoneOverflow) return 0;
  const auto record = PrivateZoneRecord(in, rec.SerialText);
  std::array<std::uint8_t, private_record::kSize> back{};
  ScsiResult r = DiskWrite(job.commands, rec.hDevice, sector, private_record::kSize, record, 0,
                           kWriteTimeout);
  if (r == 0)
    r = DiskRead(job.commands, rec.hDevice, sector, private_record::kSize, back, 0, kWriteTimeout);
  if (r != 0) return Fail(job, msg::kFileVerifyError, r);
  // Only the first kVerifiedBytes (one sector) of the two written are compared.
  if (std::memcmp(back.data(), record.data(), private_record::kVerifiedBytes) != 0)
    return Fail(job, msg::kFileVerifyError, msg::kFileVerifyError);
  return 0;
}

namespace {

bool CopyFile(PortJob& job, const fat::SourceFolder& folder, const fat::SourceEntry& from,
              const std::filesystem::path& to, int attempts, std::chrono::milliseconds retryDelay) {
  int fd = -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // O_TRUNC replaces any content an earlier file of that name had.
    fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    // No wait after the last failed attempt.
    if (attempt + 1 < attempts) std::this_thread::sleep_for(retryDelay);
  }
  if (fd < 0) return false;
  bool ok = true;
  // A source that cannot be read leaves an empty file; the copy goes on.
  fat::SourceFile in = folder.openFile(from);
  std::vector<std::uint8_t> buffer(kCopyChunk);
  const std::string text = " " + job.messages.str(msg::kCopyingFiles);
  // The loop stops on a write error, a read of 0 bytes or a read shorter than the buffer, which is
  // taken as the file's end.
  while (ok) {
    const std::size_t n = in.read(buffer);
    if (n == 0) break;
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, buffer.data() + done, n - done);
      if (w < 0) {
        // An interrupted write is retried without moving `done`.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += std::size_t(w);
    }
    // The percent steps once per chunk and wraps from 100 to 0, showing activity rather than a
    // fraction done.
    job.display.setBar(text + from.name, BarColour::Blue,
                       (job.display.snapshot().percent + 1) % 101);
    if (n < buffer.size()) break;
  }
  // A failed fsync or close also fails the copy; close runs even when fsync fails.
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool CopyInto(PortJob& job, const fat::SourceFolder& source,
              const std::filesystem::path& destination, bool& first,
              std::chrono::milliseconds retryDelay, std::string& problem) {
  std::error_code ec;
  std::vector<fat::SourceEntry> entries;
  if (!(problem = source.list(entries)).empty()) return false;
  for (const auto& e : entries) {
    // No stop check before the very first entry of the whole tree.
    if (!first && job.stopRequested()) {
      job.showCancelled();
      job.display.setPercent(0);
      return false;
    }
    const bool firstEntry = first;
    first = false;
    const auto target = destination / e.name;
    if (e.folder) {
      // On an existing directory create_directory sets no error; on a real error the copy goes on
      // only if the target is a directory.
      std::filesystem::create_directory(target, ec);
      if (ec && !std::filesystem::is_directory(target)) return false;
      const auto sub = source.openFolder(e, problem);
      // `first` is passed by reference, so once cleared it stays cleared through the nested calls.
      if (!sub || !CopyInto(job, *sub, target, first, retryDelay, problem)) return false;
    } else {
      // The very first entry of the tree gets a single create attempt, every later file up to
      // kCreateAttempts.
      if (!CopyFile(job, source, e, target, firstEntry ? 1 : kCreateAttempts, retryDelay))
        return false;
    }
  }
  return true;
}

}  // namespace

TreeCopyResult CopyTree(PortJob& job, const std::filesystem::path& source,
                        const std::filesystem::path& destination,
                        std::chrono::milliseconds retryDelay) {
  job.rec.StatusText = " " + job.messages.str(msg::kCopyingFiles);
  job.display.setBar(job.rec.StatusText, BarColour::Blue, 0);
  TreeCopyResult r;
  const auto root = fat::SourceFolder::OpenRoot(source, r.problem);
  // A root that cannot be opened returns ok = false with OpenRoot's problem text.
  if (!root) return r;
  bool first = true;
  r.ok = CopyInto(job, *root, destination, first, retryDelay, r.problem);
  return r;
}

}  // namespace kvx

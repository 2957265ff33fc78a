#include "engine/production.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

#include "config/settings_form.h"
#include "core/config_image.h"
#include "core/result_line.h"
#include "core/sysinfo_layout.h"
#include "device/commands.h"
#include "engine/sysinfo.h"
#include "fat/device_sector_io.h"
#include "fat/fat_folder_copy.h"
#include "fat/file_writer.h"
#include "fat/zone_plan.h"
#include "flash/bad_block_scan.h"
#include "flash/high_format.h"
#include "flash/recorded_bad_blocks.h"
#include "flash/sysinfo_fields.h"

namespace kvx {
namespace {

using C = ConfigImage;
namespace fs = std::filesystem;

constexpr std::uint32_t kConfigTableTimeout = 10;
constexpr std::uint32_t kProbeTimeout = 2;
constexpr std::uint32_t kSystemReadTimeout = 5;
constexpr std::uint32_t kSystemWriteTimeout = 10;
// The job's copy of its flash type, through the settings' record view.
ConstFlashTypeRecord JobFlashType(const FORMATINFO& rec) {
  return ConstFlashTypeRecord(std::span<const std::uint8_t, C::kFlashTypeSize>(rec.FlashType));
}

// What a job needs from the settings image, copied at job start on the
// window thread so the worker never reads the image while it is edited.
struct JobInputs {
  bool scanCodeOk = false, finalCodeOk = false;
  std::array<std::uint8_t, C::kCodeTypeSize> scanCode{}, finalCode{};
  std::array<float, 3> shares{1.0f, 0.0f, 0.0f};
  std::array<std::uint8_t, 4> privateRecordBytes{};
  // The paths the settings name, resolved against the station folder (a
  // relative path never depends on the process's current folder).
  fs::path zone0Folder;
  fs::path isoFile;
  bool zone0Cdrom = false;
};

// A path from the settings as the station reads it: relative ones belong to
// the station folder, as the settings pages resolve them when they are saved.
fs::path InStationFolder(const fs::path& home, const std::string& setting) {
  if (setting.empty()) return {};
  const fs::path p(setting);
  return p.is_absolute() ? p : home / p;
}

// Runs one step of the job under its stage. A step that fails leaves its
// stage in the record; one that succeeds gives the caller's stage back (the
// high format calls the configuration-table and firmware steps inside it).
template <typename Step>
std::int32_t InStage(FORMATINFO& rec, JobStage stage, Step step) {
  const JobStage outer = rec.Stage;
  rec.Stage = stage;
  const std::int32_t r = step();
  if (r == 0) rec.Stage = outer;
  return r;
}

// What a re-format reads of the recorded system area before it changes
// anything: the system information the probe found, the system block, the
// pages in use (system information, zone information, table bitmap, then the
// code pages) and each page's content, in that order.
struct RecordedSystemArea {
  std::uint32_t sectorsPerPageX = 0;  // E, as the job's geometry has it
  std::uint32_t pagePerBlock = 0;
  std::array<std::uint8_t, 512> info{};
  std::uint32_t sysBlock = 0;
  std::vector<std::uint32_t> pages;
  std::vector<std::vector<std::uint8_t>> content;

  std::uint32_t sectorOf(std::uint32_t page) const {
    return (sysBlock * pagePerBlock + page) * sectorsPerPageX;
  }
  std::uint32_t zoneCount() const { return std::uint32_t(info[sysinfo::kZoneCountMinus1]) + 1; }
};

class StationProduction final : public ProductionSequence {
 public:
  explicit StationProduction(ProductionEnvironment env)
      : env_(std::move(env)), jobs_(std::make_unique<std::array<JobInputs, kPortCount>>()) {}

  void PrepareJob(int port, FORMATINFO& rec, const ConfigImage& image) override {
    JobInputs& in = (*jobs_)[std::size_t(port)];
    in = JobInputs{};
    if (rec.FlashTypeIndex >= 0) {
      if (auto c = image.scanCodeOf(std::size_t(rec.FlashTypeIndex))) {
        const auto src = image.codeType(*c);
        std::copy(src.begin(), src.end(), in.scanCode.begin());
        in.scanCodeOk = true;
      }
      if (auto c = image.productCodeOf(std::size_t(rec.FlashTypeIndex))) {
        const auto src = image.codeType(*c);
        std::copy(src.begin(), src.end(), in.finalCode.begin());
        in.finalCodeOk = true;
      }
    }
    const ZoneSplit split =
        ZoneSplitLayout(image.ZoneBarWidth(0), image.ZoneBarWidth(1), image.ZoneBarWidth(2));
    in.shares = split.shares;
    for (int i = 0; i < 4; ++i) in.privateRecordBytes[std::size_t(i)] = image.PrivateRecordByte(i);
    in.zone0Folder = InStationFolder(env_.home, image.Zone0FilePath());
    in.isoFile = InStationFolder(env_.home, image.IsoFile());
    in.zone0Cdrom = image.ZoneDiskType(0) == kDiskCdrom;
  }

  std::int32_t RunProduction(PortJob& job) override;
  std::int32_t RunHighFormatOnly(PortJob& job) override;

 private:
  JobInputs& inputs(const PortJob& job) { return (*jobs_)[std::size_t(job.port)]; }
  std::int32_t checkSettingsPaths(PortJob& job) {
    return InStage(job.rec, JobStage::SettingsCheck, [&] { return checkSettingsPathsStep(job); });
  }
  std::int32_t checkSettingsPathsStep(PortJob& job);
  std::optional<FlashGeometry> geometry(PortJob& job, bool forScan);
  SysInfoInputs sysInfoInputs(PortJob& job);
  std::int32_t sendSysInfo(PortJob& job, bool noProtect, bool logicLayout);
  std::int32_t sendCode(PortJob& job, bool scanning);
  std::int32_t writeFileSystems(PortJob& job);
  std::string zonePlanProblem(PortJob& job, std::uint32_t fixedSectors);
  std::int32_t highFormat(PortJob& job, const FlashGeometry& g, bool multiChip);
  void rebuildRecordedSysInfo(PortJob& job, const RecordedSystemArea& area);
  std::int32_t copyFolders(PortJob& job);
  std::int32_t copyThroughDevice(PortJob& job, const fs::path& first, bool isLogin,
                                 const fs::path& zone0);
  std::int32_t copyFailed(PortJob& job, const std::string& why, bool percentZero);

  ProductionEnvironment env_;
  std::unique_ptr<std::array<JobInputs, kPortCount>> jobs_;
};

// Every file and folder the job will read, checked before anything is
// written: a missing one ends the job red with its path, not after the flash
// was formatted (the ISO image) or silently (the zone 0 folder).
std::int32_t StationProduction::checkSettingsPathsStep(PortJob& job) {
  const JobInputs& in = inputs(job);
  std::string problem;
  std::error_code ec;
  if (in.zone0Cdrom) {
    if (in.isoFile.empty())
      problem = "no CD-ROM image is set (IsoFile) for the CD-ROM zone 0";
    else if (!fs::is_regular_file(in.isoFile, ec) || ::access(in.isoFile.c_str(), R_OK) != 0)
      problem = "the CD-ROM image " + in.isoFile.string() + " (IsoFile) is not a readable file";
  } else if (!in.zone0Folder.empty() && !job.options.zone0WriteProtect.load()) {
    if (!fs::is_directory(in.zone0Folder, ec) ||
        ::access(in.zone0Folder.c_str(), R_OK | X_OK) != 0)
      problem = "the zone 0 folder " + in.zone0Folder.string() +
                " (Zone0FilePath) is not a readable folder";
  }
  if (problem.empty()) return 0;
  job.rec.StatusText = " " + job.messages.str(msg::kOpenFileError) + ": " + problem;
  job.display.setBar(job.rec.StatusText, BarColour::Red, 0);
  return msg::kOpenFileError;
}

std::optional<FlashGeometry> StationProduction::geometry(PortJob& job, bool forScan) {
  job.rec.Stage = JobStage::FlashType;
  const ConstFlashTypeRecord ft = JobFlashType(job.rec);
  FlashGeometry g;
  g.chipCount = job.rec.ChipCount;
  g.blockPerChip = ft.BlockPerChip();
  g.pagePerBlock = ft.PagePerBlock();
  g.sectorPerPage = ft.SectorPerPage();
  g.sectorsPerPageX =
      (job.rec.LargePage && g.sectorPerPage <= 4) ? g.sectorPerPage * 2 : g.sectorPerPage;
  if (const std::string problem = GeometryProblem(g, forScan); !problem.empty()) {
    job.rec.StatusText = "Flash type not supported: " + problem;
    job.display.setBar(job.rec.StatusText, BarColour::Red, 0);
    return std::nullopt;
  }
  return g;
}

SysInfoInputs StationProduction::sysInfoInputs(PortJob& job) {
  SysInfoInputs in;
  in.ledStatus = job.rec.Settings[C::kLedStatus];
  in.workLed = job.rec.Settings[C::kWorkLed];
  in.shares = inputs(job).shares;
  in.logicScan = job.options.logicScan.load();
  return in;
}

std::int32_t StationProduction::sendSysInfo(PortJob& job, bool noProtect, bool logicLayout) {
  job.rec.Stage = JobStage::ConfigTable;
  BuildSysInfo(job.rec, job.port, sysInfoInputs(job), {true, noProtect, logicLayout});
  if (WriteSectors(job.commands, job.rec.hDevice, 0, 0, 1, 1, 0, job.rec.SysInfo,
                   kConfigTableTimeout) != 0) {
    job.show(msg::kDownloadError, BarColour::Red);
    job.display.setPercent(0);
    return msg::kDownloadError;
  }
  return 0;
}

std::int32_t StationProduction::sendCode(PortJob& job, bool scanning) {
  job.rec.Stage = JobStage::Firmware;
  JobInputs& in = inputs(job);
  const bool ok = scanning ? in.scanCodeOk : in.finalCodeOk;
  const auto& code = scanning ? in.scanCode : in.finalCode;
  if (ok) std::copy(code.begin(), code.end(), job.rec.Code.begin());
  const ConstCodeTypeRecord record(std::span<const std::uint8_t, C::kCodeTypeSize>(job.rec.Code));
  // A flash type naming a code type that does not exist downloads nothing.
  if (!ok || DownloadCode(job.commands, job.rec.hDevice, scanning ? 0 : 1, record.RealCodeLength(),
                          record.CodeImage()) != 0) {
    job.show(msg::kDownloadError, BarColour::Red);
    job.display.setPercent(0);
    return msg::kDownloadError;
  }
  return 0;
}

std::int32_t StationProduction::writeFileSystems(PortJob& job) {
  FileSystemInputs fs;
  fs.activeZoneCount = std::max<int>(1, job.rec.Settings[C::kActiveZoneCount]);
  fs.privatePassword = GetText(job.rec.Settings, C::kPrivateZonePassword, C::kPasswordWidth);
  fs.privateRecordBytes = inputs(job).privateRecordBytes;
  fs.scramblePrivateRecord = job.options.autorSecure.load();
  fs.isoFile = inputs(job).isoFile;
  return WriteFileSystems(job, fs);
}

std::string StationProduction::zonePlanProblem(PortJob& job, std::uint32_t fixedSectors) {
  const auto& set = job.rec.Settings;
  ZonePlanInputs zp;
  zp.fixedSectors = fixedSectors;
  zp.shares = inputs(job).shares;
  zp.activeZoneCount = std::max<int>(1, set[C::kActiveZoneCount]);
  if (set[C::kZone0DiskType] == kDiskCdrom) {
    // The image the writer will open (resolved against the station folder);
    // one it cannot read is reported there.
    std::error_code ec;
    const auto bytes = fs::file_size(inputs(job).isoFile, ec);
    if (!ec) zp.isoSectors = (bytes + 511) / 512;
  }
  return ZonePlanProblem(set, zp);
}

std::int32_t StationProduction::highFormat(PortJob& job, const FlashGeometry& g, bool multiChip) {
  JobInputs& in = inputs(job);
  job.rec.Stage = JobStage::HighFormat;
  if (!in.finalCodeOk) {
    job.show(msg::kDownloadError, BarColour::Red);
    return msg::kDownloadError;
  }
  const ConstCodeTypeRecord code(std::span<const std::uint8_t, C::kCodeTypeSize>(in.finalCode));
  HighFormatOptions o;
  o.layout.geometry = g;
  o.layout.codeLength = code.CodeLength();
  o.layout.codeCount = code.CodeCount();
  o.layout.multiChipMode = multiChip;
  for (int r = 0; r < kBinRows; ++r)
    o.layout.bins[std::size_t(r)] = {job.options.fromBin[std::size_t(r)].load(),
                                     job.options.toBin[std::size_t(r)].load(),
                                     job.options.mBin[std::size_t(r)].load()};
  o.codeImage = code.CodeImage();
  o.noVerify = job.options.noVerify.load();
  o.logicScan = job.options.logicScan.load();
  o.noFat = job.options.noFat.load();
  o.scanCount = std::uint8_t(std::max(1, job.options.scanCount.load()));
  o.randomData = job.options.randomData.load();
  o.blockMode = job.options.blockMode.load();

  HighFormatHooks hooks;
  hooks.buildFinalSysInfo = [&](const LayoutPlan&) {
    FORMATINFO& rec = job.rec;
    std::copy(in.finalCode.begin(), in.finalCode.end(), rec.Code.begin());
    const std::size_t R = g.pagePerBlock / 8;
    sysinfo::PutSysBlockBitmap(rec.SysInfo, std::span<const std::uint8_t>(rec.BadPageBitmap)
                                                .subspan(std::size_t(rec.Flash.SysBlock) * R, R));
    PutLe16(rec.SysInfo, sysinfo::kBitmapValidMark, sysinfo::kBitmapValid);
    // The raw-bitmap mark only where the bad-page information really is a
    // raw bitmap; per-entry records must not be read as one.
    PutLe16(rec.SysInfo, sysinfo::kRawBitmapMark, multiChip ? sysinfo::kRawBitmap : 0);
    BuildSysInfo(rec, job.port, sysInfoInputs(job), {});
    sysinfo::StoreChecksum(rec.SysInfo);
  };
  hooks.sendSysInfo = [&](bool noProtect, bool logicLayout) {
    return InStage(job.rec, JobStage::ConfigTable,
                   [&] { return sendSysInfo(job, noProtect, logicLayout); });
  };
  hooks.sendCode = [&](bool scanning) {
    return InStage(job.rec, JobStage::Firmware, [&] { return sendCode(job, scanning); });
  };
  hooks.writeFileSystems = [&] {
    return InStage(job.rec, JobStage::FileSystems, [&] { return writeFileSystems(job); });
  };
  job.rec.Stage = JobStage::HighFormat;
  hooks.zonePlanProblem = [&](std::uint32_t fixedSectors) {
    return zonePlanProblem(job, fixedSectors);
  };
  return HighFormat(job, o, hooks);
}

std::int32_t StationProduction::copyFailed(PortJob& job, const std::string& why, bool percentZero) {
  job.rec.StatusText = " " + job.messages.str(msg::kCopyError) + why;
  job.display.setText(job.rec.StatusText);
  job.display.setColour(BarColour::Red);
  if (percentZero) job.display.setPercent(0);
  return msg::kCopyError;
}

std::int32_t StationProduction::copyFolders(PortJob& job) {
  const auto& set = job.rec.Settings;
  std::error_code ec;
  const fs::path login = env_.home / "LoginFiles", boot = env_.home / "BootFiles";
  fs::path first;
  bool isLogin = false;
  if (set[C::kZone0WriteProtect] && fs::is_directory(login, ec)) {
    first = login;
    isLogin = true;
  } else if (set[C::kBootType] != 0 && fs::is_directory(boot, ec)) {
    first = boot;
  }
  const fs::path& zone0 = inputs(job).zone0Folder;
  const bool copyZone0 = !zone0.empty() && !job.options.zone0WriteProtect.load() &&
                         set[C::kZone0DiskType] != kDiskCdrom && fs::is_directory(zone0, ec);
  if (first.empty() && !copyZone0) return 0;
  job.rec.Stage = JobStage::FileCopy;

  ProducedVolume volume =
      env_.openVolume
          ? env_.openVolume(job.port, job.rec.DevicePath, [&job] { return job.stopRequested(); })
          : ProducedVolume::Missing("the disk's volume is not mounted");
  if (job.stopRequested()) {
    job.showCancelled();
    return msg::kCancel;
  }
  if (!volume.available()) return copyFailed(job, "(" + volume.problem() + ")", true);
  if (volume.throughDevice())
    return copyThroughDevice(job, first, isLogin, copyZone0 ? zone0 : fs::path());
  const fs::path& root = volume.root();
  job.rec.DriveLetter = root.string();
  // A refused source (a symbolic link, a name Windows cannot open) is named
  // in the result; a stop or a volume that refused a file gives no reason.
  auto failed = [&](const TreeCopyResult& r, bool percentZero) {
    return copyFailed(job, r.problem.empty() ? std::string() : "(" + r.problem + ")", percentZero);
  };
  if (!first.empty())
    if (const TreeCopyResult r = CopyTree(job, first, root); !r) return failed(r, isLogin);
  if (copyZone0)
    if (const TreeCopyResult r = CopyTree(job, zone0, root); !r) return failed(r, false);
  // Copied files are only on the disk once the volume has written them out.
  if (const std::string problem = volume.finish(); !problem.empty())
    return copyFailed(job, "(" + problem + ")", false);
  return 0;
}

// The folder copies written into the disk's FAT volume through the job's
// own device handle: plain logical reads and writes, no mount.
std::int32_t StationProduction::copyThroughDevice(PortJob& job, const fs::path& first, bool isLogin,
                                                  const fs::path& zone0) {
  job.rec.DriveLetter = job.rec.DevicePath;
  const std::string text = " " + job.messages.str(msg::kCopyingFiles);
  job.rec.StatusText = text;
  job.display.setBar(text, BarColour::Blue, 0);
  // The copy is told the sectors the file-system writer built zone 0's
  // volume over, and refuses a boot sector that claims more.
  const FORMATINFO& rec = job.rec;
  const std::uint32_t zone0Place =
      FileSystemPlaces(rec.SysInfo[sysinfo::ZoneFlagsAt(0)], rec.SysInfo[sysinfo::ZoneFlagsAt(1)],
                       {rec.Zone0Sectors, rec.Zone1Sectors, rec.Zone2Sectors},
                       rec.Zone0CapSectors, rec.Zone1CapSectors)[0];
  fat::DeviceSectorIo io(job.commands, job.rec.hDevice, zone0Place);
  fat::FolderCopyHooks hooks;
  hooks.stopRequested = [&job] { return job.stopRequested(); };
  hooks.progress = [&job, &text](const std::string& name) {
    job.display.setBar(text + name, BarColour::Blue, (job.display.snapshot().percent + 1) % 101);
  };
  fat::FatFolderCopy copy(io, std::move(hooks));
  if (const std::string problem = copy.open(); !problem.empty())
    return copyFailed(job, "(" + problem + ")", true);
  fat::FolderCopyResult r;
  // As with a mounted volume: a failed copy of the login files clears the bar.
  bool percentZero = false;
  if (!first.empty()) {
    r = copy.copy(first);
    percentZero = isLogin && !r.ok();
  }
  if (r.ok() && !zone0.empty()) r = copy.copy(zone0);
  // The FAT goes out also after a failure: what was copied stays consistent.
  const std::string written = copy.finish();
  if (r.stopped) {
    job.showCancelled();
    return msg::kCancel;
  }
  if (!r.problem.empty()) return copyFailed(job, "(" + r.problem + ")", percentZero);
  if (!written.empty()) return copyFailed(job, "(" + written + ")", false);
  return 0;
}

// Frees the job's bitmap on every way out.
struct BitmapOwner {
  FORMATINFO& rec;
  ~BitmapOwner() { std::vector<std::uint8_t>().swap(rec.BadPageBitmap); }
};

std::int32_t StationProduction::RunProduction(PortJob& job) {
  FORMATINFO& rec = job.rec;
  // A scan alone reads no file the settings name.
  if (!job.options.onlyScan.load())
    if (const std::int32_t r = checkSettingsPaths(job); r != 0) return r;
  const bool mpcs = job.options.mpcsHighFormatSelected();
  rec.BadPages = 0;
  if (mpcs) {
    const std::uint32_t bpc = JobFlashType(rec).BlockPerChip();
    if (rec.BlockCountOverride > bpc) {
      // Sets the 32-bit block count and its 16-bit copy together.
      FlashTypeRecord(std::span<std::uint8_t, C::kFlashTypeSize>(rec.FlashType))
          .setBlockPerChip(rec.BlockCountOverride);
    } else if (rec.BlockCountOverride != 0) {
      rec.BlockCountOverride = std::uint16_t(bpc);
    }
  }
  const auto g = geometry(job, !mpcs);
  if (!g) return -1;
  rec.TotalBlocks = g->totalBlocks();
  BadBlockMap retired(rec.TotalBlocks);
  rec.LogicPassCount = 0;
  BitmapOwner owner{rec};
  rec.BadPageBitmap.assign(g->totalPages() / 8, 0);
  rec.SysInfo.fill(0);
  if (const std::int32_t r = sendSysInfo(job, false, false); r != 0) return r;
  if (const std::int32_t r = sendCode(job, true); r != 0) return r;
  rec.BadPages = 0;
  ClearBlockLists(rec.Flash);

  std::int32_t r = 0;
  rec.Stage = JobStage::BadBlockScan;
  FlashGeometry scanGeometry = *g;
  scanGeometry.sectorsPerPageX = rec.SectorsPerPageX;
  if (mpcs) {
    std::fill(rec.BadPageBitmap.begin(), rec.BadPageBitmap.end(), 0xFF);
    r = ReadRecordedBadBlocks(job, scanGeometry, rec.Flash, job.options.highChipCheck.load());
  } else {
    ScanOptions so;
    so.scanLevelIndex = job.options.scanLevelIndex.load();
    so.scanCount = std::uint8_t(std::max(0, job.options.scanCount.load()));
    so.eccLevel = std::uint8_t(std::min(job.options.eccOpen.load(), job.options.eccOpenBytes.load()));
    so.preTest = job.options.preTest.load();
    const std::int64_t from = job.options.fromBlock.load(), to = job.options.toBlock.load();
    so.toBlock = to == LiveOptions::kNotANumber ? "?" : std::to_string(to);
    so.fromBlock = from == LiveOptions::kNotANumber ? "?" : std::to_string(from);
    so.forcedBad = !job.options.markGoodBlocks.load();
    so.oddPageAllBad = job.options.oddPageAllBad.load();
    so.evenPageAllBad = job.options.evenPageAllBad.load();
    so.blockMode = job.options.blockMode.load();
    so.listWhileFormatting = job.options.listWhileFormating.load();
    r = ScanBadBlocks(job, scanGeometry, retired, rec.Flash, so);
  }
  if (r != 0) return r;

  if (job.options.onlyScan.load()) {
    const ZoneSummary z = BuildZones(rec.Flash, rec.BadPageBitmap, scanGeometry);
    rec.DiskSectors = z.diskSectors;
    rec.ZoneCount = z.zoneCount;
    job.tree.appendToRootText(rec.BadBlkNode, ": DiskSize: " + std::to_string(rec.DiskSectors / 2048) + "MB");
    rec.StatusText = FormatMessageText(job.messages.str(msg::kScanFinished),
                                       {rec.TotalBlocks, rec.BadPages, rec.DiskSectors / 2048});
    job.display.setBar(rec.StatusText + "MB  BIN-" + std::to_string(rec.BinNo) + " " +
                           ElapsedText(rec.ElapsedSeconds.load()),
                       BarColour::Blue, 0);
    ClearZones(rec.Flash);
    return 0;
  }

  rec.LogicScanDone = 0;
  rec.LogicCleanPasses = 0;
  r = highFormat(job, scanGeometry, mpcs);
  if (r == msg::kSysInfoVerifyError) r = highFormat(job, scanGeometry, mpcs);
  if (r != 0) return r;
  std::vector<std::uint8_t>().swap(rec.BadPageBitmap);
  return copyFolders(job);
}

// A re-format refuses a disk whose recorded system area it cannot use:
// the reason is the job's result line, red, before anything is erased.
std::int32_t RefuseReformat(PortJob& job, const std::string& why) {
  job.rec.StatusText = why;
  job.display.setText(why);
  job.display.setColour(BarColour::Red);
  return -1;
}

// Probes the page and sector addresses the high format writes the system
// information at (page x E) until one carries its signature, and keeps that
// sector.
std::int32_t FindRecordedSysInfo(PortJob& job, RecordedSystemArea& area) {
  const std::uint32_t E = area.sectorsPerPageX;
  std::vector<std::uint8_t> page(std::size_t(E) * 512);
  const bool ok = sysinfo::ForEachSystemPosition([&](std::uint32_t p) {
    if (job.stopRequested()) return true;
    if (ReadSectors(job.commands, job.rec.hDevice, 0, p * E, std::uint8_t(E), page,
                    kProbeTimeout) != 0)
      return false;
    if (!sysinfo::HasSignature(page)) return false;
    std::memcpy(area.info.data(), page.data(), 512);
    return true;
  });
  if (job.stopRequested()) {
    job.showCancelled();
    return msg::kCancel;
  }
  if (!ok) return RefuseReformat(job, "No system information found on the flash");
  return 0;
}

// The system block and the pages in use that the found system information
// names, each checked against the flash before it is read: a damaged
// recording is refused, not followed off the block.
std::int32_t ReadRecordedSystemPages(PortJob& job, const FlashGeometry& g,
                                     RecordedSystemArea& area) {
  const auto& found = area.info;
  area.sysBlock = GetBe16(found, sysinfo::kSysBlock);
  area.pages = {found[sysinfo::kSysInfoPage], found[sysinfo::kZoneInfoPage],
                found[sysinfo::kTableBitmapPage]};
  for (std::size_t k = 0; k < sysinfo::kCodePageSlots && found[sysinfo::kCodePages + k] != 0; ++k)
    area.pages.push_back(found[sysinfo::kCodePages + k]);
  if (area.sysBlock >= g.blockPerChip)
    return RefuseReformat(job, "The recorded system information is damaged: system block " +
                                   std::to_string(area.sysBlock) + " is beyond the flash");
  for (std::uint32_t p : area.pages)
    if (p >= area.pagePerBlock)
      return RefuseReformat(job, "The recorded system information is damaged: page " +
                                     std::to_string(p) + " is beyond the block");
  const std::uint32_t E = area.sectorsPerPageX;
  std::vector<std::uint8_t> page(std::size_t(E) * 512);
  for (std::uint32_t p : area.pages) {
    if (ReadSectors(job.commands, job.rec.hDevice, 0, area.sectorOf(p), std::uint8_t(E), page,
                    kSystemReadTimeout) != 0) {
      job.show(msg::kSysInfoReadError, BarColour::Red);
      return msg::kSysInfoReadError;
    }
    area.content.push_back(page);
  }
  return 0;
}

// The capacity from the recorded zone information (count x good pages x S
// per zone): the same on every re-format, so repeating one does not shrink
// the disk. The current bins cap it.
void ClassifyRecordedCapacity(PortJob& job, const FlashGeometry& g,
                              const RecordedSystemArea& area) {
  FORMATINFO& rec = job.rec;
  const std::uint32_t zones = area.zoneCount();
  const auto& zoneInfo = area.content[1];
  std::uint64_t capacity = 0;
  for (std::uint32_t z = 0; z < zones && 2 * z + 1 < zoneInfo.size(); ++z)
    capacity += std::uint64_t(zoneInfo[z]) * (zoneInfo[zones + z] + 1u) * g.sectorPerPage;
  rec.DiskSectors = std::uint32_t(capacity);
  std::array<BinRow, kBinRows> bins{};
  for (int r = 0; r < kBinRows; ++r)
    bins[std::size_t(r)] = {job.options.fromBin[std::size_t(r)].load(),
                            job.options.toBin[std::size_t(r)].load(),
                            job.options.mBin[std::size_t(r)].load()};
  const BinResult bin = ClassifyCapacity(rec.DiskSectors, bins);
  rec.FixedSectors = bin.fixedSectors;
  if (bin.binNo) rec.BinNo = std::uint8_t(bin.binNo);
}

// Rebuilds the system information with the current settings over the
// recorded one: the zone layout follows the settings; the flash parameters,
// table positions, FAT sizes and marks stay as recorded.
void StationProduction::rebuildRecordedSysInfo(PortJob& job, const RecordedSystemArea& area) {
  FORMATINFO& rec = job.rec;
  const std::array<std::uint8_t, 512>& old = area.info;
  std::copy(old.begin(), old.end(), rec.SysInfo.begin());
  rec.Flash.SysBlock = std::uint16_t(area.sysBlock);
  rec.Flash.SysInfoPage = old[sysinfo::kSysInfoPage];
  rec.Flash.ZoneInfoPage = old[sysinfo::kZoneInfoPage];
  rec.Flash.TableBitmapPage = old[sysinfo::kTableBitmapPage];
  std::memcpy(rec.Flash.CodePages.data(), old.data() + sysinfo::kCodePages,
              sysinfo::kCodePageSlots);
  rec.Flash.CodePageCount = old[sysinfo::kCodePageCount];
  rec.Flash.TableBlockClass = old[sysinfo::kTableBlockClass];
  for (std::size_t i = 0; i < sysinfo::kTableBlockSlots; ++i)
    rec.Flash.TableBlocks[i] = GetBe16(old, sysinfo::kTableBlocks + 2 * i);
  rec.ZoneCount = std::uint16_t(area.zoneCount());
  const std::uint8_t oldCode = old[sysinfo::kCodeSectors];
  BuildSysInfo(rec, job.port, sysInfoInputs(job), {});
  auto keep = [&](std::size_t at, std::size_t bytes) {
    std::memcpy(rec.SysInfo.data() + at, old.data() + at, bytes);
  };
  keep(sysinfo::kFlashBlockA, sysinfo::kFlashParameterBytes);  // flash parameters as recorded
  for (std::size_t z = 0; z < 3; ++z) keep(sysinfo::ZoneFatSectorsAt(z), 2);
  // ... except the LED codes, which follow the current settings.
  rec.SysInfo[sysinfo::kLedCode] = LedCode(rec.Settings[C::kLedStatus]);
  rec.SysInfo[sysinfo::kBlinkCode] = BlinkCode(rec.Settings[C::kWorkLed]);
  rec.SysInfo[sysinfo::kCodeSectors] = oldCode;
  keep(sysinfo::kSysBlockBitmap, sysinfo::kBitmapAndMarksBytes);
  sysinfo::StoreChecksum(rec.SysInfo);
}

// Erases the system block and writes back only the pages in use, the first
// one with the rebuilt system information; each page is read back.
std::int32_t RewriteSystemBlock(PortJob& job, RecordedSystemArea& area) {
  FORMATINFO& rec = job.rec;
  const std::uint32_t E = area.sectorsPerPageX;
  if (EraseBlocks(job.commands, rec.hDevice, 0, area.sysBlock, 1) != 0) {
    job.show(msg::kEraseError, BarColour::Red);
    return msg::kEraseError;
  }
  std::memcpy(area.content[0].data(), rec.SysInfo.data(), 512);
  std::vector<std::uint8_t> back(std::size_t(E) * 512);
  for (std::size_t i = 0; i < area.pages.size(); ++i) {
    const std::uint32_t sector = area.sectorOf(area.pages[i]);
    if (WriteSectors(job.commands, rec.hDevice, 0, sector, std::uint8_t(E), 0, kDestFlash,
                     area.content[i], kSystemWriteTimeout) != 0) {
      job.show(msg::kSysInfoWriteError, BarColour::Red);
      return msg::kSysInfoWriteError;
    }
    if (ReadSectors(job.commands, rec.hDevice, 0, sector, std::uint8_t(E), back,
                    kSystemReadTimeout) != 0) {
      job.show(msg::kSysInfoReadError, BarColour::Red);
      return msg::kSysInfoReadError;
    }
    if (back != area.content[i]) {
      job.show(msg::kSysInfoVerifyError, BarColour::Red);
      return msg::kSysInfoVerifyError;
    }
  }
  return 0;
}

// A re-format of a produced disk: the recorded system area is found, read
// and checked, its system information rebuilt with the current settings and
// written back in place, then the final firmware and the file systems.
std::int32_t StationProduction::RunHighFormatOnly(PortJob& job) {
  FORMATINFO& rec = job.rec;
  if (const std::int32_t r = checkSettingsPaths(job); r != 0) return r;
  const auto g = geometry(job, false);
  if (!g) return -1;
  if (const std::int32_t r = sendSysInfo(job, false, false); r != 0) return r;
  if (const std::int32_t r = sendCode(job, true); r != 0) return r;
  rec.BadPages = 0;
  RecordedSystemArea area;
  area.sectorsPerPageX = rec.SectorsPerPageX;
  area.pagePerBlock = g->pagePerBlock;
  rec.Stage = JobStage::SystemRewrite;

  // Everything the rewrite needs is read and checked before anything is erased.
  if (const std::int32_t r = FindRecordedSysInfo(job, area); r != 0) return r;
  if (const std::int32_t r = ReadRecordedSystemPages(job, *g, area); r != 0) return r;
  ClassifyRecordedCapacity(job, *g, area);
  rebuildRecordedSysInfo(job, area);
  // The new zone plan must fit before the system block is erased.
  if (const std::string problem = zonePlanProblem(job, rec.FixedSectors); !problem.empty()) {
    job.display.setBar(problem, BarColour::Red, 0);
    return RefuseReformat(job, problem);
  }

  if (const std::int32_t r = RewriteSystemBlock(job, area); r != 0) return r;
  rec.Stage = JobStage::ConfigTable;
  if (WriteSectors(job.commands, rec.hDevice, 0, 0, 1, 1, 0, rec.SysInfo, kConfigTableTimeout) != 0) {
    job.show(msg::kDownloadError, BarColour::Red);
    return msg::kDownloadError;
  }
  if (const std::int32_t r = sendCode(job, false); r != 0) return r;
  if (job.options.noFat.load()) return 0;
  rec.Stage = JobStage::FileSystems;
  return writeFileSystems(job);
}

}  // namespace

std::unique_ptr<ProductionSequence> MakeStationProduction(ProductionEnvironment env) {
  return std::make_unique<StationProduction>(std::move(env));
}

}  // namespace kvx

#include "runtime/station_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "device/device_router.h"
#include "device/hotplug_watcher.h"
#include "device/port_map.h"
#include "engine/report/job_summary.h"
#include "engine/serial_service.h"
#include "platform/linux/locale.h"
#include "platform/linux/mount_right.h"
#include "platform/linux/sg_transport.h"
#include "platform/linux/sysfs_usb_topology.h"
#include "platform/linux/udev_hotplug.h"
#include "platform/linux/volume_attach.h"
#include "postgres/postgres_backend.h"
#include "postgres/postgres_presence.h"
#include "runtime/demo_settings.h"
#include "runtime/folder_copy_mode.h"
#include "runtime/simulation_folder.h"
#include "runtime/station_heartbeat.h"
#include "sim/simulator.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using I = ConfigImage;

constexpr const char* kPortsSection = "Ports";
constexpr const char* kWindowName = "MainForm";
constexpr const char* kDatabaseSection = "Database";

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}
constexpr const char* kStationSection = "Station";
constexpr const char* kAutoStartKey = "AutoStart";
// How many USB devices (hubs included) one host controller may carry before
// the slots behind it get the controller warning.
constexpr const char* kControllerLimitKey = "ControllerDeviceLimit";

// The flash-type list as identification sees it: a copy of the table taken
// under the control lock when a refresh begins. Identification may read it
// with or without that lock (it talks to the disk meanwhile), and the window
// may edit the table at the same time without a race.
class FlashTypeSnapshot final : public FlashTypeCatalog {
 public:
  // Under the control lock.
  void take(const ConfigImage& image) {
    auto list = std::make_shared<std::vector<FlashTypeIdentity>>();
    for (std::size_t i = 0; i < image.flashTypeCount(); ++i) {
      const ConstFlashTypeRecord r = image.flashTypeRecord(i);
      FlashTypeIdentity f;
      f.mainFlashId = r.MainFlashID();
      f.idVariant = r.IdVariant();
      f.blockPerChip16 = r.BlockPerChip16();
      f.pagePerBlock = r.PagePerBlock();
      f.sectorPerPage = r.SectorPerPage();
      f.doubleDie = r.DoubleDie();
      f.name = r.FlashName();
      list->push_back(std::move(f));
    }
    std::lock_guard l(m_);
    list_ = std::move(list);
  }
  int count() const override { return int(current()->size()); }
  FlashTypeIdentity identity(int index) const override {
    const auto list = current();
    // A newer copy may be shorter than the one the caller counted.
    if (index < 0 || index >= int(list->size())) return {};
    return (*list)[std::size_t(index)];
  }

 private:
  std::shared_ptr<const std::vector<FlashTypeIdentity>> current() const {
    std::lock_guard l(m_);
    return list_;
  }
  mutable std::mutex m_;
  std::shared_ptr<const std::vector<FlashTypeIdentity>> list_ =
      std::make_shared<std::vector<FlashTypeIdentity>>();
};

// The operator's flash-type choice: the settings form's FlashTypeList,
// FlashCount and AutoSelect. A successful identification selects its type in
// the form and stores the choice in the image (bytes 0, 4 and 5), so a later
// save keeps it. select() and the two counts are used under the station's
// control lock; AutoSelect is copied when a refresh begins, since
// identification asks for it while it talks to the disk.
class FormSelection final : public FlashSelection {
 public:
  FormSelection(ConfigImage& image, SettingsPages& pages) : image_(image), pages_(pages) {}
  // Under the control lock.
  void take() { autoSelect_.store(pages_.form().autoSelect); }
  bool autoSelect() const override { return autoSelect_.load(); }
  int flashCount() const override { return pages_.form().flashCount; }
  int flashTypeSelection() const override { return pages_.form().flashTypeSelection; }
  void select(int index, int count) override {
    pages_.form().flashTypeSelection = index;
    pages_.form().flashCount = count;
    image_.SetSelectedFlashType(index);
    image_.setU8(I::kFlashCount, std::uint8_t(count));
  }

 private:
  ConfigImage& image_;
  SettingsPages& pages_;
  std::atomic<bool> autoSelect_{true};
};

// The port map in the ini file's "Ports" section. A write that does not
// reach the file (a read-only station folder) is kept in memory for this
// run, so slots stay one per key; it is tried again at the next write.
class IniPortMap final : public PortMapStore {
 public:
  explicit IniPortMap(IniFile& ini) : ini_(ini) {}
  std::vector<std::pair<std::string, std::string>> lines() override {
    auto lines = ini_.ReadSection(kPortsSection);
    std::lock_guard l(m_);
    for (const auto& [key, value] : unsaved_) {
      bool found = false;
      for (auto& [k, v] : lines)
        if (EqualsIgnoreCase(k, key)) v = value, found = true;
      if (!found) lines.emplace_back(key, value);
    }
    return lines;
  }
  void write(const std::string& key, int slot) override {
    std::lock_guard l(m_);
    unsaved_.emplace_back(key, std::to_string(slot));
    std::vector<std::pair<std::string, std::string>> still;
    for (const auto& [k, v] : unsaved_)
      if (!ini_.WriteString(kPortsSection, k, v)) still.emplace_back(k, v);
    unsaved_ = std::move(still);
  }
  void erase() override {
    std::lock_guard l(m_);
    unsaved_.clear();
    ini_.EraseSection(kPortsSection);
  }

 private:
  static bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
  IniFile& ini_;
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> unsaved_;
};

std::vector<DemoFlash> DemoFlashesOf(const sim::Profile& profile) {
  std::vector<DemoFlash> out;
  for (const sim::DiskSpec& d : profile.disks) {
    if (d.kind != sim::DiskKind::Controller) continue;
    DemoFlash f;
    f.flashId = d.ids[0].lane0;
    f.bothLanes = d.ids[0].lane1 != 0 && d.ids[0].lane1 == d.ids[0].lane0;
    f.blocksPerChip = d.geometry.blocksPerChip;
    f.pagesPerBlock = d.geometry.pagesPerBlock;
    f.sectorsPerPage = d.geometry.sectorsPerPage;
    out.push_back(f);
  }
  return out;
}

struct Parts {
  std::unique_ptr<sim::Simulator> sim;
  std::vector<DemoFlash> demoFlashes;
  std::uint32_t localeId = kLocaleEnglishUs;
  Language language = Language::English;
  std::map<MessageId, std::string> messageTexts;  // of the language file
  fs::path filesFolder;  // the station's own files: the station folder or its sim/
  std::vector<std::string> notes;                 // what preparing it did
};

class Runtime final : public StationRuntime {
 public:
  Runtime(const RuntimeOptions& o, Operator& op, Parts parts)
      : options_(o),
        home_(o.home),
        files_(std::move(parts.filesFolder)),
        localeId_(parts.localeId),
        language_(parts.language),
        sim_(std::move(parts.sim)),
        disks_(sim_ ? MakeSimulatedDisks(*sim_) : MakeHostDisks()),
        demoFlashes_(std::move(parts.demoFlashes)),
        store_(files_ / kSettingsFileName),
        ini_(files_ / kStationIniName),
        portMap_(ini_),
        lastResults_(files_ / LastResults::kFileName),
        sequence_(MakeSequence(o, ProductionEnvironment{home_,
                                                        [this](int port, const std::string& path,
                                                               const std::function<bool()>& stop) {
                                                          return openVolume(port, path, stop);
                                                        }})),
        station_(router_, *sequence_, op,
                 MessageCatalogue(language_, std::move(parts.messageTexts)), hooks()),
        pages_(station_.config(), station_.options(), op, station_.messages(), home_),
        selection_(station_.config(), pages_),
        sysfs_(sim_ ? nullptr : std::make_unique<SysfsUsbTopology>()),
        udev_(sim_ ? nullptr : std::make_unique<UdevHotplugSource>()),
        topology_(sim_ ? static_cast<UsbTopology&>(sim_->topology()) : *sysfs_),
        hotplug_(sim_ ? sim_->hotplug() : static_cast<HotplugSource&>(*udev_)),
        discovery_(station_, topology_, portMap_, flashTypes_, selection_),
        refresher_(std::make_unique<RefreshWorker>([this] { refresh(); })),
        watcher_(discovery_, hotplug_, [this] { requestRefresh(); }) {
    // Real disks always go through the host's pass-through; simulated ones
    // are reachable only in simulation.
    router_.addBackend("", &sg_);
    if (sim_) router_.addBackend(sim::Simulator::kPathPrefix, sim_.get());
    pages_.setFlashTypesMoved([this](const std::vector<int>& moved) { flashTypesMoved(moved); });
    for (std::string& note : parts.notes) warnings_.push_back(std::move(note));
  }

  ~Runtime() override {
    heartbeat_.reset();
    stopAuxiliary();
    // The Station's destructor stops and joins the workers; the handles die
    // with their backends.
  }

  bool start(std::string& error) {
    auto lock = settingsLock();
    // A save cut short by a kill leaves its temporary file; it holds nothing
    // the station needs (the rename never happened). A read-only command
    // leaves the folder as it is.
    if (!options_.readOnly)
      for (const fs::path& p : {store_.path(), ini_.path()})
        for (const fs::path& stale : RemoveStaleTemporaries(p))
          warnings_.push_back("removed " + stale.string() + ", left by a save that did not end");
    {
      // A link or pipe in place of the ini file is not read (nor followed):
      // say so instead of starting on defaults without a word.
      std::string message;
      bool missing = false;
      if (!ReadTextFile(ini_.path(), message, &missing) && !missing)
        warnings_.push_back(message + "; its settings are not used");
    }
    ConfigImage& image = station_.config();
    const LoadResult loaded = store_.Load(image);
    if (loaded.status == LoadStatus::NotAFile) {
      // Nothing to read and nothing the station may replace: the operator
      // named something else than a settings file.
      error = store_.path().string() + " is " + loaded.kind +
              ", not a regular file; the station reads its settings only from a regular file";
      return false;
    }
    {
      std::string lastError;
      if (!lastResults_.load(lastError))
        warnings_.push_back(lastError + "; the failed ports of earlier runs are not known");
    }
    applyControllerLimit();
    // Language: the ini names the file for the locale; a missing shipped
    // file is installed, anything else falls back to the built-in English.
    languageStart_ = StartLanguage(ini_, localeId_, home_, kWindowName, !options_.readOnly);
    switch (loaded.status) {
      case LoadStatus::Missing:
        if (sim_) {
          FillDemoSettings(image, demoFlashes_);
          demo_ = true;
        }
        break;
      case LoadStatus::Unreadable:
        unreadableAtLoad_ = true;
        warnings_.push_back(store_.path().string() + " could not be read (" +
                            loaded.error.message() +
                            "); the station starts with empty settings and will not save over it");
        break;
      case LoadStatus::Short:
        warnings_.push_back(store_.path().string() +
                            " is shorter than a settings image; the rest reads as zero");
        break;
      case LoadStatus::NotAFile:
        break;
      case LoadStatus::Loaded:
      case LoadStatus::Long:
        break;
    }
    if (loaded.status == LoadStatus::Loaded || loaded.status == LoadStatus::Long ||
        loaded.status == LoadStatus::Short) {
      const auto odd = ImplausibleSettings(image);
      if (!odd.empty()) {
        std::string list;
        for (std::size_t i = 0; i < odd.size() && i < 4; ++i) list += (i ? ", " : "") + odd[i];
        if (odd.size() > 4) list += ", ... (" + std::to_string(odd.size()) + " in all)";
        warnings_.push_back(store_.path().string() +
                            " does not look like a settings image of this station: " + list);
      }
    }
    // The pages publish the live options into the Station's own LiveOptions,
    // the object every job reads.
    pages_.Start(languageStart_.eccOptions);
    chooseBackend();
    startSerials();
    chooseFolderCopy();
    return true;
  }

  void applyControllerLimit() {
    const std::string text = ini_.ReadString(kStationSection, kControllerLimitKey, "");
    if (text.empty()) return;
    char* end = nullptr;
    const long limit = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || limit < 1 || limit > 1000) {
      warnings_.push_back(ini_.path().string() + ": [" + kStationSection + "] " +
                          kControllerLimitKey + "=" + text +
                          " is not a number of devices (1..1000); the limit stays " +
                          std::to_string(PortDiscovery::kDefaultControllerDeviceLimit));
      return;
    }
    discovery_.setControllerDeviceLimit(int(limit));
  }

  // [Station] FolderCopy: read once at the start; an unknown value counts
  // as auto and is named.
  void chooseFolderCopy() {
    const std::string text = ini_.ReadString(kStationSection, kFolderCopyKey, "");
    const auto mode = ParseFolderCopyMode(text);
    if (!mode)
      warnings_.push_back(ini_.path().string() + ": [" + kStationSection + "] " + kFolderCopyKey +
                          "=" + text + " is not auto, mount or direct; auto is used");
    folderCopy_ = ChooseFolderCopyWay(mode.value_or(FolderCopyMode::Auto), sim_ != nullptr,
                                      !sim_ && ProcessMayMount());
  }

  // The shared database when the command line or the ini names one, else
  // config.dat and the CSV log. Credentials stay in the URL, the environment
  // or ~/.pgpass; nothing of them is stored by the station.
  void chooseBackend() {
    std::optional<std::string> url = options_.databaseUrl;
    if (!url) {
      const std::string fromIni = ini_.ReadString(kDatabaseSection, "Url", "");
      if (!fromIni.empty()) url = fromIni;
    }
    stationName_ = options_.stationName;
    if (stationName_.empty()) stationName_ = ini_.ReadString(kDatabaseSection, "Station", "");
    if (stationName_.empty()) stationName_ = HostName();
    if (!url) {
      backend_ = std::make_unique<LocalProductionBackend>(
          [this] { return serials_->advanceOwnCounter(); }, std::string(),
          fs::absolute(home_).string());
      return;
    }
    backend_ = std::make_unique<PostgresBackend>(*url, stationName_);
    databaseUrl_ = url;
    // A command that only reads sends nothing and leaves the folder alone.
    if (options_.readOnly) return;
    recorder_ = std::make_unique<JobRecorder>(*backend_, files_ / kJobQueueFileName,
                                              options_.recordRetryPeriod);
  }

  Station& station() override { return station_; }
  ProductionBackend& backend() override { return *backend_; }
  JobRecorder* jobRecorder() override { return recorder_.get(); }
  const std::string& stationName() const override { return stationName_; }
  PortDiscovery& discovery() override { return discovery_; }
  const fs::path& home() const override { return home_; }
  const fs::path& filesFolder() const override { return files_; }
  bool simulated() const override { return sim_ != nullptr; }
  AttachedDisks& disks() override { return *disks_; }
  sim::Simulator* simulator() { return sim_.get(); }
  bool demoSettings() const override { return demo_; }
  std::uint32_t localeId() const override { return localeId_; }
  Language language() const override { return language_; }
  const std::vector<std::string>& warnings() const override { return warnings_; }
  void setWarningSink(std::function<void(const std::string&)> sink) override {
    std::lock_guard l(warningMutex_);
    warningSink_ = std::move(sink);
  }
  const LanguageStart& languageStart() const override { return languageStart_; }
  IniFile& ini() override { return ini_; }
  SettingsPages& settings() override { return pages_; }
  std::unique_lock<std::mutex> settingsLock() override { return station_.controlLock(); }
  ConfigImage imageSnapshot() override {
    auto lock = settingsLock();
    return station_.config();
  }

  void refreshNow() override { refresh(); }
  void startHotplug() override {
    {
      // After a stop the enumeration thread is gone; a new start brings it back.
      std::lock_guard l(refresherMutex_);
      if (!refresher_) refresher_ = std::make_unique<RefreshWorker>([this] { refresh(); });
    }
    watcher_.start(true);
  }
  void stopHotplug() override { watcher_.stop(); }
  void requestRefresh() override {
    std::lock_guard l(refresherMutex_);
    if (refresher_) refresher_->request();
  }

  bool saveSettings(std::string& error) override {
    std::unique_lock lock = settingsLock();
    std::lock_guard file(fileMutex_);
    const FileResult r = pages_.SaveSettings(store_);
    if (!r) {
      error = store_.path().string() + ": " + r.describe();
      return false;
    }
    // From now on the file holds what the station shows.
    demo_ = false;
    return true;
  }

  ProducedVolume openVolume(int port, const std::string& devicePath,
                            const std::function<bool()>& stopRequested) override {
    const std::string slot = "port-" + std::to_string(port + 1);
    if (folderCopy_ == FolderCopyWay::ThroughDevice) return ProducedVolume::ThroughDevice();
    if (folderCopy_ == FolderCopyWay::StandInFolder) {
      // Simulated disks are never mounted by the host: a folder per port
      // stands in for the mount point of the produced disk's volume.
      const fs::path dir = files_ / "sim-volumes" / slot;
      std::error_code ec;
      fs::create_directories(dir, ec);
      return ec ? ProducedVolume::Missing("cannot make " + dir.string() + ": " + ec.message())
                : ProducedVolume(dir);
    }
    VolumeAttachOptions o;
    // Absolute, as the mount table names it: a station started with a
    // relative --home still finds a mount it left on its own mount point.
    std::error_code ec;
    o.mountPoint = fs::absolute(home_ / "volumes" / slot, ec);
    if (ec) o.mountPoint = home_ / "volumes" / slot;
    o.stopRequested = stopRequested;
    return AttachProducedVolume(devicePath, o);
  }

  void setAutoStart(bool on) override {
    autoStart_.store(on);
    if (on) station_.StartArrivals();
  }
  void requestAutoStart(bool on) override {
    autoStart_.store(on);
    if (on) station_.RequestStartArrivals();
  }
  bool autoStart() const override { return autoStart_.load(); }
  bool autoStartSetting() const override {
    return ini_.ReadInteger(kStationSection, kAutoStartKey, 0) != 0;
  }
  bool storeAutoStartSetting(bool on, std::string& error) override {
    const FileResult r = ini_.WriteInteger(kStationSection, kAutoStartKey, on ? 1 : 0);
    if (!r) error = ini_.path().string() + ": " + r.describe();
    return bool(r);
  }
  LastResults& lastResults() override { return lastResults_; }
  std::vector<int> startFailed() override {
    return station_.StartPorts(PortsToRerun(station_, lastResults_));
  }

  void requestStartFailed(Station::StartDone done) override {
    station_.RequestStartChosen([this] { return PortsToRerun(station_, lastResults_); },
                                std::move(done));
  }

  void startHeartbeat() override {
    if (!databaseUrl_ || options_.readOnly || heartbeat_) return;
    const std::string text = ini_.ReadString(kDatabaseSection, "HeartbeatSeconds", "");
    long seconds = 5;
    if (!text.empty()) {
      char* end = nullptr;
      const long v = std::strtol(text.c_str(), &end, 10);
      if (end != text.c_str() && *end == '\0' && v >= 1 && v <= 300) {
        seconds = v;
      } else {
        // Said now (kvx-mp has its sink by the time the heartbeat starts).
        warn(ini_.path().string() + ": [" + kDatabaseSection + "] HeartbeatSeconds=" + text +
             " is not a number of seconds (1..300); the station beats every 5");
      }
    }
    ProductionBackend* backend = backend_.get();
    presence_ = std::make_unique<PostgresPresence>(*databaseUrl_, [backend](std::string& why) {
      if (backend->reachable()) return true;
      why = "database " + backend->describe() + " cannot be reached";
      return false;
    });
    StationBeat identity;
    identity.station = stationName_;
    identity.host = HostName();
    identity.program = options_.program;
    heartbeat_ = std::make_unique<StationHeartbeat>(
        *presence_, identity,
        [this](StationBeat& b) {
          for (const PortSlotView& slot : station_.portSlots()) {
            if (slot.present) ++b.portsAttached;
            if (slot.busy) ++b.jobsRunning;
          }
        },
        std::chrono::seconds(seconds));
  }

  void shutdown() override {
    autoStart_.store(false);
    heartbeat_.reset();
    stopAuxiliary();
    station_.StopJobsAndCloseDevices();
  }

 private:
  static std::unique_ptr<ProductionSequence> MakeSequence(const RuntimeOptions& o,
                                                          ProductionEnvironment env) {
    return o.makeSequence ? o.makeSequence(std::move(env)) : MakeStationProduction(std::move(env));
  }

  // Every refresh starts from the settings as they are now.
  void refresh() {
    {
      auto lock = settingsLock();
      flashTypes_.take(station_.config());
      selection_.take();
    }
    discovery_.RefreshPorts();
    // Hot-plug notices bring the refreshes; the disks they found start here.
    if (autoStart_.load()) station_.StartArrivals();
  }

  StationHooks hooks() {
    StationHooks h;
    h.stopAuxiliaryThreads = [this] { stopAuxiliary(); };
    h.saveSettings = [this] {
      std::string error;
      if (!saveSettings(error)) warn(error);
    };
    h.allStopped = [this] { autoStart_.store(false); };
    h.jobEnded = [this](int port, const std::string& portKey, std::int32_t result) {
      recordJob(port);
      std::string error;
      if (!lastResults_.record(port, portKey, result, error))
        warn(error + "; re-running the failed ports may miss this result after a restart");
    };
    return h;
  }

  void warn(const std::string& text) {
    std::lock_guard l(warningMutex_);
    if (warningSink_)
      warningSink_(text);
    else
      warnings_.push_back(text);
  }

  void stopAuxiliary() {
    watcher_.stop();
    discovery_.cutShort();
    std::unique_ptr<RefreshWorker> worker;
    {
      std::lock_guard l(refresherMutex_);
      worker = std::move(refresher_);
    }
    worker.reset();  // joins after the running refresh, which was cut short
  }

  // A flash-type list edit moved or removed records; under the control lock
  // (the pages are used only with it). The ports follow their records; a
  // port left without one is identified again by the refresh asked here.
  void flashTypesMoved(const std::vector<int>& newIndexOf) {
    if (station_.followMovedFlashTypesLocked(newIndexOf)) requestRefresh();
  }

  // The serial numbers of the jobs, once the backend is chosen (under the
  // control lock, before any job starts). The local backend's counter is
  // the image's, kept in config.dat; the settings form shows it as it goes.
  void startSerials() {
    serials_ = std::make_unique<SerialService>(
        station_.config(), *backend_,
        SerialCounterFile{store_.path().string(),
                          [this](std::int32_t value, std::string& why) {
                            return persistSerialCounter(value, why);
                          }});
    serials_->onOwnCounterAdvanced(
        [this](std::int32_t next) { pages_.form().serialStartValue = std::to_string(next); });
    station_.useSerials(serials_.get());
  }

  // A worker's last act before its port is free again: the job goes to the
  // shared records (the queue file first, so a crash loses nothing).
  void recordJob(int port) {
    if (!recorder_) return;
    JobRecord r;
    r.jobId = NewJobId(stationName_);
    r.station = stationName_;
    r.finishedAt = LocalIsoTimestamp();
    r.job = SummarizePort(station_, port);
    disks_->addDeviceFigures(r.job);
    // A record that cannot even be queued (a full disk, a folder that cannot
    // be written) is said on the port at once: its bar keeps the job's
    // result and says where the record is not.
    const std::string error = recorder_->record(r);
    if (!error.empty()) station_.AddNoteToBar(port, error);
  }

  // The station's own serial counter (SerialService::advanceOwnCounter,
  // under the control lock): rewrites config.dat with only the counter's
  // four bytes changed (the rest of the file as it is on disk, not the
  // unsaved edits in memory), through the crash-safe replacement. Without a
  // config.dat, the whole current image is written: the counter needs a
  // home. False, with the reason in `why`, when it could not be stored.
  bool persistSerialCounter(std::int32_t value, std::string& why) {
    std::lock_guard file(fileMutex_);
    if (unreadableAtLoad_) {
      why = "the file could not be read at start and is not overwritten";
      return false;
    }
    ConfigImage onDisk;
    const LoadResult r = LoadSettingsFile(store_.path(), onDisk);
    if (r.status == LoadStatus::NotAFile) {
      why = "it is " + r.kind + " now, not a regular file";
      return false;
    }
    if (r.status == LoadStatus::Unreadable) {
      why = "the file cannot be read: " + r.error.message();
      return false;
    }
    if (r.status == LoadStatus::Missing) onDisk = station_.config();
    onDisk.SetSerialStartValue(value);
    const FileResult w = SaveSettingsFile(store_.path(), onDisk);
    if (!w) why = w.describe();
    return bool(w);
  }

  RuntimeOptions options_;
  fs::path home_;
  fs::path files_;  // config.dat, the ini, the last results: home_ or its sim/
  std::uint32_t localeId_;
  Language language_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<AttachedDisks> disks_;  // over sim_ or the host
  std::vector<DemoFlash> demoFlashes_;
  bool demo_ = false;
  bool unreadableAtLoad_ = false;
  std::mutex warningMutex_;
  std::function<void(const std::string&)> warningSink_;  // under warningMutex_
  std::vector<std::string> warnings_;
  LanguageStart languageStart_;

  std::mutex fileMutex_;  // every write of config.dat
  SettingsStore store_;
  IniFile ini_;
  IniPortMap portMap_;
  LastResults lastResults_;
  std::atomic<bool> autoStart_{false};
  // Chosen at the start, before any job runs.
  FolderCopyWay folderCopy_ = FolderCopyWay::KernelMount;
  SgTransport sg_;
  DeviceRouter router_;
  std::unique_ptr<ProductionSequence> sequence_;
  // Before the Station: its workers hand finished jobs to the recorder until
  // the Station's destructor has joined them.
  std::string stationName_;
  std::unique_ptr<ProductionBackend> backend_;
  std::unique_ptr<JobRecorder> recorder_;
  // Made with the backend; the Station asks it at every job start, so it
  // outlives the Station.
  std::unique_ptr<SerialService> serials_;
  Station station_;
  SettingsPages pages_;
  FlashTypeSnapshot flashTypes_;
  FormSelection selection_;
  std::unique_ptr<SysfsUsbTopology> sysfs_;
  std::unique_ptr<UdevHotplugSource> udev_;
  UsbTopology& topology_;
  HotplugSource& hotplug_;
  PortDiscovery discovery_;
  std::mutex refresherMutex_;
  std::unique_ptr<RefreshWorker> refresher_;
  HotplugWatcher watcher_;
  // The line's view: the database the station beats into. Last, so the
  // heartbeat stops (recording a clean stop) before anything it samples.
  std::optional<std::string> databaseUrl_;
  std::unique_ptr<PostgresPresence> presence_;
  std::unique_ptr<StationHeartbeat> heartbeat_;
};

}  // namespace

std::unique_ptr<StationRuntime> StationRuntime::Create(const RuntimeOptions& options, Operator& op,
                                                       std::string& error) {
  std::error_code ec;
  if (options.home.empty()) {
    error = "no station folder given";
    return nullptr;
  }
  if (!fs::is_directory(options.home, ec)) {
    error = "station folder " + options.home.string() + " does not exist or is not a folder";
    return nullptr;
  }
  if (::access(options.home.c_str(), R_OK | X_OK) != 0) {
    error = "station folder " + options.home.string() + " cannot be read: " + std::strerror(errno);
    return nullptr;
  }

  Parts parts;
  parts.filesFolder = options.home;
  if (options.simDisks || !options.simProfile.empty()) {
    try {
      sim::Profile profile = !options.simProfile.empty()
                                 ? sim::LoadProfile(options.simProfile.string())
                                 : sim::ShortFormProfile(*options.simDisks, options.simSeed);
      parts.demoFlashes = DemoFlashesOf(profile);
      parts.sim = std::make_unique<sim::Simulator>(std::move(profile));
    } catch (const std::exception& e) {
      error = e.what();
      return nullptr;
    }
    // Only after the profile was read: a refused start makes no folder.
    SimulationFolder folder = PrepareSimulationFolder(
        options.home, kSettingsFileName, kStationIniName, kPortsSection, options.readOnly);
    if (!folder.error.empty()) {
      error = folder.error;
      return nullptr;
    }
    parts.filesFolder = std::move(folder.path);
    parts.notes = std::move(folder.notes);
  }
  parts.localeId = options.localeId.value_or(LocaleIdFromEnvironment());
  if (options.language) {
    parts.language = *options.language;
  } else {
    // The messages come from the language file the window uses (its
    // "Messages", over the built-in table of its language when it is a
    // shipped one), so window and messages agree. Read only: the start
    // writes what it writes later, under the settings lock.
    IniFile ini(parts.filesFolder / kStationIniName);
    const fs::path file = ChooseLanguageFile(ini, parts.localeId, options.home, false);
    if (auto texts = LanguageFileMessages(file)) {
      parts.language = LanguageOfFile(file).value_or(LanguageForLocale(parts.localeId));
      parts.messageTexts = std::move(*texts);
    } else {
      parts.language = Language::English;  // as the window falls back to
    }
  }
  auto runtime = std::make_unique<Runtime>(options, op, std::move(parts));
  if (!runtime->start(error)) return nullptr;
  return runtime;
}

sim::Simulator* SimulatorOf(StationRuntime& runtime) {
  auto* built = dynamic_cast<Runtime*>(&runtime);
  return built ? built->simulator() : nullptr;
}

}  // namespace kvx

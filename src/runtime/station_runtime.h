#pragma once
// Composition of a whole station: the settings image from the station
// folder, the device backends (the host's SCSI pass-through, the simulator),
// the USB topology and hot-plug source, port discovery with its watcher and
// enumeration thread, and the Station itself. Both front ends (window and
// terminal) create one and talk to its Station.
//
// The settings image is shared by the front end (settings pages, commands),
// the refresh thread (identification stores the flash-type choice, bytes 0
// and 5) and job start (snapshots, the serial counter). All of them hold the
// station's control lock while they touch it: settingsLock() for the front
// end. Never call a Station command (StartAll, ...) while holding it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config_image.h"
#include "config/ini_file.h"
#include "config/language_file.h"
#include "config/settings_file.h"
#include "config/settings_form.h"
#include "device/port_discovery.h"
#include "core/operator.h"
#include "engine/last_results.h"
#include "engine/production.h"
#include "engine/report/job_recorder.h"
#include "engine/report/production_backend.h"
#include "engine/station.h"
#include "runtime/attached_disks.h"

namespace kvx {

namespace sim {
class Simulator;
}

inline constexpr const char* kStationIniName = "kvx-station.ini";

struct RuntimeOptions {
  std::filesystem::path home;             // the station folder
  std::optional<int> simDisks;            // N simulated healthy disks
  std::filesystem::path simProfile;       // or a JSON simulation profile
  // Default: the language of the language file the ini names for the
  // locale when it is a shipped one, else the locale's.
  std::optional<Language> language;
  std::optional<std::uint32_t> localeId;  // default: from LC_ALL, LC_MESSAGES, LANG
  std::uint64_t simSeed = 1;              // seed of the short form's defects
  // A command that only reads (config show, ...): the start-up writes nothing
  // to the station folder (no language hint in the ini, no clean-up).
  bool readOnly = false;
  // The production sequence; default MakeStationProduction. Tests hand in
  // sequences of their own.
  std::function<std::unique_ptr<ProductionSequence>(ProductionEnvironment)> makeSequence;
  // The database the stations of a line share (serial counters, job
  // records): a libpq URL, empty for the PG* environment alone. Not set: the
  // [Database] section of the ini file (Url=, Station=); without one the
  // station keeps both locally, as a station on its own always did.
  std::optional<std::string> databaseUrl;
  std::string stationName;  // empty: the ini's Station=, else the host name
  // How often queued job records are sent again while the database is away.
  std::chrono::milliseconds recordRetryPeriod{5000};
  // The program and version the station's heartbeat names ("kvx-mp 1.0.0").
  std::string program = "kvx";
};

class StationRuntime {
 public:
  // Builds everything; on failure returns null and says why in `error`
  // (a missing profile, an unreadable station folder, ...).
  static std::unique_ptr<StationRuntime> Create(const RuntimeOptions& options, Operator& op,
                                                std::string& error);
  virtual ~StationRuntime() = default;

  virtual Station& station() = 0;
  virtual PortDiscovery& discovery() = 0;
  virtual const std::filesystem::path& home() const = 0;
  // The folder of the station's own files (config.dat, the ini file, the
  // last results, the job queue): the station folder, or for simulated
  // disks its folder "sim" (runtime/simulation_folder.h).
  virtual const std::filesystem::path& filesFolder() const = 0;
  virtual bool simulated() const = 0;

  // One refresh on the calling thread.
  virtual void refreshNow() = 0;
  // Starts the hot-plug watcher and the enumeration thread; the first
  // refresh then happens by itself.
  virtual void startHotplug() = 0;
  virtual void stopHotplug() = 0;
  // A refresh on the enumeration thread (the refresh button).
  virtual void requestRefresh() = 0;
  // Applies the settings pages to the image and writes config.dat; false
  // with the reason when it could not be written.
  virtual bool saveSettings(std::string& error) = 0;

  // --- beyond the first cut ---
  // The disks themselves, simulated or real (attached now? device time,
  // export, a simulated shift's hand).
  virtual AttachedDisks& disks() = 0;
  // The built-in demo settings are in use (simulation without config.dat).
  virtual bool demoSettings() const = 0;
  virtual std::uint32_t localeId() const = 0;
  virtual Language language() const = 0;
  // What the start-up noticed but did not stop for (a config.dat that could
  // not be read, ...), one line each.
  virtual const std::vector<std::string>& warnings() const = 0;
  // What the station notices while it runs (a job's result that
  // last-results.ini cannot keep, settings that cannot be saved) goes to
  // `sink` at once, from the thread that noticed it; without a sink it is
  // kept in warnings() for the next look.
  virtual void setWarningSink(std::function<void(const std::string&)> sink) = 0;
  // The language file the ini names for the locale, and what it gave.
  virtual const LanguageStart& languageStart() const = 0;
  virtual IniFile& ini() = 0;

  // The settings pages over the station's image. Hold settingsLock() for
  // every use of the pages, the form or the image.
  virtual SettingsPages& settings() = 0;
  virtual std::unique_lock<std::mutex> settingsLock() = 0;
  // A copy of the image, taken under the lock.
  virtual ConfigImage imageSnapshot() = 0;

  // The volume of a port's produced disk for the folder copies (see
  // ProductionEnvironment::openVolume).
  virtual ProducedVolume openVolume(int port, const std::string& devicePath,
                                    const std::function<bool()>& stopRequested) = 0;

  // The backend of the serial counter and the job records: local or the
  // shared database.
  virtual ProductionBackend& backend() = 0;
  // Hands each finished job to the shared database; null with the local
  // backend (the terminal station writes its CSV log itself).
  virtual JobRecorder* jobRecorder() = 0;
  // The station's name in the shared records.
  virtual const std::string& stationName() const = 0;
  // --- unattended production ---
  // Auto-start: while on, every refresh (hot-plug notices bring them) ends by
  // starting each newly arrived, identified disk in an idle port
  // (Station::StartArrivals). Turning it on starts those waiting already.
  virtual void setAutoStart(bool on) = 0;
  virtual bool autoStart() const = 0;
  // The station setting behind the window's check box ("AutoStart" in the
  // ini file's "Station" section); the terminal station uses --watch instead.
  virtual bool autoStartSetting() const = 0;
  virtual bool storeAutoStartSetting(bool on, std::string& error) = 0;
  // The last job's result of every port, kept in the station folder.
  virtual LastResults& lastResults() = 0;
  // Re-run the failed: starts every idle port whose last job failed and
  // whose disk is still in its socket (PortsToRerun); empties the bad-page
  // tree first, as Start All does. Returns the ports started.
  virtual std::vector<int> startFailed() = 0;
  // The window's forms of the two: the starts are queued to the station's
  // starter thread (Station::RequestStartArrivals, RequestStartChosen) and
  // the call returns at once. `done` gets the ports Re-run failed started,
  // on the starter thread.
  virtual void requestAutoStart(bool on) = 0;
  virtual void requestStartFailed(Station::StartDone done) = 0;

  // --- the line's view ---
  // With the shared database: records the station's presence there now and
  // every few seconds ([Database] HeartbeatSeconds, default 5) until
  // shutdown() or the end, which record a clean stop. Nothing without one,
  // and nothing for a command that only reads.
  virtual void startHeartbeat() = 0;

  // The end of a run without an operator: stops the watcher and the
  // enumeration thread, asks every job to stop, waits for the workers and
  // closes every handle. Saves nothing (Station::Close saves).
  virtual void shutdown() = 0;
};

// The simulator behind a runtime of simulated disks, else null: for tests,
// benchmarks and tools that play the world around the station (plugging,
// faults). The front ends ask disks() instead.
sim::Simulator* SimulatorOf(StationRuntime& runtime);

}  // namespace kvx

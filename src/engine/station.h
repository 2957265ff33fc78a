#pragma once
// Station: owner of the 64 ports, their workers and everything they share
// (settings image, live options, message table, bad-page tree, devices).
// The window and the terminal station are thin front ends over it.
//
// Threads: the command methods (StartAll, StopAll, PortButtonClick, KeyPress,
// Tick, RequestClose, FinishClose, Close) belong to one front-end thread, the
// "window thread". Each port
// has a worker thread while its job runs. Workers never wait for each other
// and never take a station-wide lock; control operations and port discovery
// serialise on the station's control lock, which no worker touches.
//
// The port records (FORMATINFO) stay inside the engine: a front end reads a
// port through portSlot()/portSlots(), copies taken under the control lock, and
// through display(k).snapshot(); it changes a port only through the
// station's commands. The engine's own steps reach a record through
// PortRecords (engine/port_records.h).
//
// The window does not start jobs itself: its Request* commands queue the
// start to the station's starter thread and return at once (the window then
// sees the ports start in the snapshots it polls). The starter takes the
// control lock and starts the ports as the synchronous commands do; the
// terminal station and tests keep using those.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config_image.h"
#include "device/commands.h"
#include "device/port_findings.h"
#include "device/transport.h"
#include "core/bad_page_tree.h"
#include "flash/capacity_bins.h"
#include "core/live_options.h"
#include "core/messages.h"
#include "core/operator.h"
#include "core/port_display.h"
#include "core/port_record.h"
#include "engine/production_sequence.h"
#include "engine/serial_service.h"

namespace kvx {

enum class StationKey { Space, CtrlC, CtrlS, Escape, Other };
enum class Panel { Production, Settings };
enum class KeyAction { None, StartAll, StopAll, ShowSettings, Close, ReturnFromSettings };

// Work the station hands to other parts at fixed points.
struct StationHooks {
  // Close: stop the hot-plug watcher and the port-enumeration thread.
  std::function<void()> stopAuxiliaryThreads;
  // Close and the return from the settings view: apply and save the settings.
  std::function<void()> saveSettings;
  // Job end, on the port's worker thread, after the job's last write to the
  // port's record and display and before the port is idle again. `portKey`
  // is the socket's key; `result` is the job's result code (-1 when the disk
  // could not even be opened). What it throws is dropped: the port must
  // become free.
  std::function<void(int port, const std::string& portKey, std::int32_t result)> jobEnded;
  // Stop All was confirmed (it also ends an unattended run: auto-start off).
  std::function<void()> allStopped;
  // On the starter thread, before each queued start request runs (a test
  // holds the starter here to look at the window's side meanwhile).
  std::function<void()> beforeQueuedStart;
};

// "Port-" and the 1-based port number, padded with blanks to 7 characters.
std::string PortButtonCaption(int port);
// The bad-page report's node of a job: "Port-N", then the disk's volume
// when it is known at the start.
std::string BadPageNodeName(int port, const std::string& volume);

// What a front end reads of one port's slot: a copy taken under the control
// lock. The last job's fields are filled only once the port is idle (until
// then they are the worker's).
struct PortSlotView {
  bool present = false;  // a disk is in the socket
  bool busy = false;     // a job runs on the port
  bool opened = false;   // the disk's handle is open (an idle port's; false while busy)
  std::string portKey;   // the socket's key
  std::string devicePath;
  std::string linkWarning;  // what the last refresh noticed about the link
  // Disks attached to the slot so far, and the arrival the last job ran on.
  std::uint32_t arrival = 0, jobArrival = 0;
  std::uint32_t elapsedSeconds = 0;
  // The last ended job's result code and the reason it failed (empty after
  // a success or while busy).
  std::int32_t lastResult = 0;
  std::string failureText;
};

// The station owns the 64 port slots and their jobs. Port discovery reports
// what it finds through PortFindings; the station applies it under its
// control lock (station_slots.cpp).
class Station final : public PortFindings {
 public:
  Station(DeviceAccess& devices, ProductionSequence& sequence, Operator& op, Language language,
          StationHooks hooks = {});
  // With the messages of a language file over the built-in ones.
  Station(DeviceAccess& devices, ProductionSequence& sequence, Operator& op,
          MessageCatalogue messages, StationHooks hooks = {});
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  ConfigImage& config() { return config_; }
  LiveOptions& options() { return options_; }
  const MessageCatalogue& messages() const override { return messages_; }
  BadPageTree& badPageTree() { return tree_; }
  DeviceAccess& devices() override { return devices_; }
  StationHooks& hooks() { return hooks_; }
  // The serial numbers of the jobs (engine/serial_service.h): each job start
  // asks it for the job's number, with the port's record holding the fresh
  // snapshots; a number that cannot be given ends the job before it starts,
  // in red. None: the serial text is left empty. Set under the control lock
  // (job starts read it there); it must outlive every job start.
  void useSerials(SerialService* serials) { serials_ = serials; }

  // A port's slot, and all of them at once, each taken under the control
  // lock (the caller must not hold it).
  PortSlotView portSlot(int port);
  std::vector<PortSlotView> portSlots();
  // What the operator sees of a port, for front ends to read (snapshot());
  // the engine writes it.
  const PortDisplay& display(int port) const { return ports_[port].display; }
  CommandContext& commands(int port) override { return ports_[port].commands; }

  // What discovery found (PortFindings), applied under the control lock.
  bool present(int slot) override;
  bool holds(int slot, const std::string& path) override;
  void diskLeft(int slot) override;
  void diskArrived(int slot, const std::string& key, const std::string& path) override;
  void linkWarnings(const std::map<int, std::string>& bySlot) override;
  std::vector<std::pair<int, std::string>> slotsToSetUp() override;
  void identified(int slot, DeviceHandle handle,
                  const std::function<SlotIdentity()>& resolve) override;
  // The control lock, for front ends that read or edit the settings image
  // (config()) while discovery and job starts may use it; tryControlLock
  // does not wait (a timer of the window tries again later).
  std::unique_lock<std::mutex> controlLock() { return std::unique_lock(controlMutex_); }
  std::unique_lock<std::mutex> tryControlLock() {
    return std::unique_lock(controlMutex_, std::try_to_lock);
  }
  // A flash-type list edit moved or removed records: `newIndexOf[old]` is
  // each record's new index (-1 or out of range: removed). Every port's
  // index follows its record; an idle port whose record is gone lets go of
  // its handle and says so on its bar, and the result is true: a refresh
  // must identify it again. A busy port's job runs on with the copy it took
  // at its start. Called with the control lock held.
  bool followMovedFlashTypesLocked(const std::vector<int>& newIndexOf);

  // --- commands of the window thread ---
  // Starts every port with a caption, an enabled button and no running job,
  // in port order; empties the bad-page tree first; enables Stop All.
  void StartAll();
  // Start All over the chosen ports: each of them that Start All would
  // start; the bad-page tree is emptied first. Returns the ports started.
  std::vector<int> StartPorts(const std::vector<int>& ports);
  // Auto-start: starts every port Start All would start whose disk has had
  // no job since it arrived in its socket (a finished disk left in place is
  // never started again; a new disk in that socket is). Unlike the other
  // commands it may be called from any thread: the refresh thread calls it
  // after each refresh. The bad-page tree keeps the other ports' lines.
  // Returns the ports started.
  std::vector<int> StartArrivals();
  // --- the same starts, queued to the starter thread ---
  // Each returns at once; the ports start when the starter gets to the
  // request. A Stop All or a close request drops every request queued before
  // it (what such a request already started is stopped with the rest).
  // `done`, when given, gets the ports started, on the starter thread; it
  // is not called for a request the stop or close dropped before it started
  // a port.
  using StartDone = std::function<void(const std::vector<int>&)>;
  void RequestStartAll(StartDone done = {});
  void RequestStartPorts(std::vector<int> ports, StartDone done = {});
  void RequestStartArrivals(StartDone done = {});
  // The ports to start are chosen on the starter thread by `choose` (which
  // may take the control lock itself, it is called without it); then they
  // start as with StartPorts.
  void RequestStartChosen(std::function<std::vector<int>()> choose, StartDone done = {});
  // The port's button for the window: an idle port's start is queued (the
  // bad-page tree keeps its lines); a running port is asked "Stop it?" at once.
  void RequestPortButtonClick(int port);
  // True while a queued start waits or runs.
  bool startPending() const;

  // Asks "Stop all?"; on OK asks every job to stop.
  void StopAll();
  // The port's button: start an idle port, or ask "Stop it?" for a running one.
  void PortButtonClick(int port);
  KeyAction KeyPress(StationKey key);
  // The one-second timer: advances the elapsed time of running jobs.
  void Tick();

  // Closing comes in two halves so that the window thread never waits for a
  // worker stuck in a slow device command.
  //
  // RequestClose asks "Exit DEDuro?"; on OK it stops the auxiliary threads
  // and asks every job to stop, and returns at once. From then on no job
  // starts and Stop All asks nothing. False when the operator cancelled.
  // Once a close is under way it asks nothing more and returns true.
  bool RequestClose();
  // The second half, to be called again until it returns true: once no port
  // is busy it saves the settings and closes every open handle, exactly once.
  // False while a job still runs or when no close was requested.
  bool FinishClose();
  // The blocking form for front ends that may wait (the terminal station):
  // RequestClose, wait for every worker, FinishClose.
  bool Close();
  bool closing() const { return closing_.load(); }
  bool closed() const { return closed_; }

  bool stopAllEnabled() const { return stopAllEnabled_.load(); }
  Panel panel() const { return panel_; }
  bool busy(int port) const { return ports_[port].rec.Busy.load(); }
  bool anyBusy() const;
  // A note of the job's end hook on the port's bar, after its text in
  // brackets (a job record that could not be kept says so there).
  void AddNoteToBar(int port, const std::string& note);
  // The window's start-up: every idle port's bar starts without text;
  // discovery and the jobs fill them.
  void ClearIdleBars();
  // Blocks until no queued start is left and no port is busy.
  void WaitForIdle();
  // For a front end's shutdown without the close dialogue: asks every job
  // to stop, waits for them, then closes every open handle (a port that
  // had one is left without, so nothing reuses it).
  void StopJobsAndCloseDevices();
  // Jobs ended so far (counted after each job's last write). A front end
  // that reads the count, finds a port still busy and then waits with that
  // count is woken by the next end, so it never misses the last one.
  std::uint64_t jobsEnded() const;
  // Waits until jobsEnded() differs from `seen` or `deadline` passes; true
  // when a job ended.
  bool WaitForJobEnd(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  friend class PortRecords;
  FORMATINFO& record(int port) { return ports_[port].rec; }
  PortDisplay& writableDisplay(int port) { return ports_[port].display; }
  PortSlotView slotViewLocked(int port);
  void releaseSlotLocked(int slot);
  struct Port {
    FORMATINFO rec;
    PortDisplay display;
    CommandContext commands;
    std::jthread worker;
  };

  enum class StartWhich { All, Chosen, One, Arrivals };
  struct StartRequest {
    StartWhich which;
    std::vector<int> ports;
    std::function<std::vector<int>()> choose;
    StartDone done;
    std::uint64_t epoch;
  };
  bool startable(int port) const;
  void refreshSnapshots(int port);
  // A port button's press: true when it asks for a start; a busy port's
  // press asks whether to stop its job instead.
  bool portButtonStarts(int port);
  // The starts of every command; `epoch` is the start epoch the command was
  // given under: once a stop or close moved it on, nothing more starts.
  std::vector<int> startPorts(StartWhich which, const std::vector<int>& chosen,
                              std::uint64_t epoch);
  // False when the job could not start (its bar says why).
  bool startJob(int port, std::uint64_t epoch);
  void queueStart(StartRequest request);
  void starterBody(std::stop_token stop);
  void stopStarter();
  // A port's job on its worker, in named steps: open the disk, run the
  // sequence, show the verdict or the reason and the result line, end.
  void workerBody(int port);
  bool openJobDisk(Port& p);
  struct SequenceEnd {
    std::int32_t result = 0;
    std::string failure;  // set when the sequence threw
    bool highFormatPath = false;
    bool solderingVerdict = false;  // the result is the soldering check's
  };
  SequenceEnd runSequence(PortJob& job);
  void showSolderingVerdict(Port& p, std::int32_t result);
  // The failed job's reason: the step's own message (or the bar's text),
  // the disk's removal, what the transport saw.
  std::string failureReason(Port& p, std::int32_t result, std::string failure,
                            const std::string& barText, bool present);
  void showResultLine(Port& p, std::int32_t result, bool highFormatPath);
  void endJob(int port, bool ran);
  bool ask(MessageId text);

  DeviceAccess& devices_;
  ProductionSequence& sequence_;
  Operator& operator_;
  MessageCatalogue messages_;
  StationHooks hooks_;
  SerialService* serials_ = nullptr;
  ConfigImage config_;
  LiveOptions options_;
  BadPageTree tree_;
  std::mutex controlMutex_;
  std::unique_ptr<std::array<Port, kPortCount>> portStorage_;
  std::array<Port, kPortCount>& ports_;
  std::atomic<bool> stopAllEnabled_{false};
  Panel panel_ = Panel::Production;
  // Set by RequestClose; read by startable() under the control lock too.
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  mutable std::mutex endMutex_;
  std::condition_variable jobEnded_;
  std::uint64_t jobsEnded_ = 0;
  // Moved on by Stop All and the close request: starts given before it stop.
  std::atomic<std::uint64_t> startEpoch_{0};
  // The starter's queue; `starting_` while a request runs outside the lock.
  mutable std::mutex starterMutex_;
  std::condition_variable_any starterWake_;
  std::condition_variable starterIdle_;
  std::vector<StartRequest> startQueue_;
  bool starting_ = false;
  bool starterStopped_ = false;
  std::jthread starter_;  // made by the first request, joined by the destructor
};

}  // namespace kvx

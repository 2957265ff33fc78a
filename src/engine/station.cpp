#include "engine/station.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/result_line.h"
#include "device/command_failure.h"
#include "engine/port_records.h"

namespace kvx {

std::string PortButtonCaption(int port) {
  std::string caption = "Port-" + std::to_string(port + 1);
  caption.resize(std::max<std::size_t>(caption.size(), 7), ' ');
  return caption;
}

std::string BadPageNodeName(int port, const std::string& volume) {
  std::string name = "Port-" + std::to_string(port + 1);
  if (!volume.empty()) name += " " + volume;
  return name;
}

Station::Station(DeviceAccess& devices, ProductionSequence& sequence, Operator& op,
                 Language language, StationHooks hooks)
    : Station(devices, sequence, op, MessageCatalogue(language), std::move(hooks)) {}

Station::Station(DeviceAccess& devices, ProductionSequence& sequence, Operator& op,
                 MessageCatalogue messages, StationHooks hooks)
    : devices_(devices),
      sequence_(sequence),
      operator_(op),
      messages_(std::move(messages)),
      hooks_(std::move(hooks)),
      portStorage_(std::make_unique<std::array<Port, kPortCount>>()),
      ports_(*portStorage_) {
  for (int k = 0; k < kPortCount; ++k) {
    ports_[k].commands.transport = &devices_;
    ports_[k].display.setButtonCaption(PortButtonCaption(k));
  }
}

Station::~Station() {
  // The starter first: once it is gone nothing starts a worker.
  stopStarter();
  for (auto& p : ports_) p.rec.Running.store(0);
  for (auto& p : ports_)
    if (p.worker.joinable()) p.worker.join();
}

bool Station::ask(MessageId text) {
  OperatorMessage q{msg::kInformation, text, messages_.str(msg::kInformation), messages_.str(text)};
  return operator_.confirm(q);
}

bool Station::anyBusy() const {
  return std::any_of(ports_.begin(), ports_.end(), [](const Port& p) { return p.rec.Busy.load(); });
}

void Station::WaitForIdle() {
  {
    std::unique_lock l(starterMutex_);
    starterIdle_.wait(l, [this] { return (startQueue_.empty() || starterStopped_) && !starting_; });
  }
  for (auto& p : ports_)
    if (p.worker.joinable()) p.worker.join();
}

std::uint64_t Station::jobsEnded() const {
  std::lock_guard l(endMutex_);
  return jobsEnded_;
}

bool Station::WaitForJobEnd(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(endMutex_);
  return jobEnded_.wait_until(l, deadline, [&] { return jobsEnded_ != seen; });
}

bool Station::startable(int k) const {
  const Port& p = ports_[k];
  const PortView v = p.display.snapshot();
  return !closing_.load() && !v.buttonCaption.empty() && v.buttonEnabled && !p.rec.Busy.load() &&
         p.rec.FlashTypeIndex >= 0 && p.rec.FlashTypeIndex < int(ConfigImage::kFlashTypeCount);
}

// Job start, steps 1-2: the job's copies of the settings header and its flash type.
void Station::refreshSnapshots(int k) {
  FORMATINFO& rec = ports_[k].rec;
  const auto header = config_.header();
  std::copy(header.begin(), header.end(), rec.Settings.begin());
  if (rec.FlashTypeIndex >= 0 && rec.FlashTypeIndex < int(ConfigImage::kFlashTypeCount)) {
    const auto ft = config_.flashType(std::size_t(rec.FlashTypeIndex));
    std::copy(ft.begin(), ft.end(), rec.FlashType.begin());
  } else {
    rec.FlashType.fill(0);
  }
}

// Flash-type byte naming the code type used while scanning.
constexpr std::size_t kScanCodeByte = 38;

// Job start, steps 3-6, then the worker.
bool Station::startJob(int k, std::uint64_t epoch) {
  Port& p = ports_[k];
  FORMATINFO& rec = p.rec;
  rec.Stage = JobStage::Start;
  rec.JobStarted = rec.JobEnded = std::chrono::system_clock::now();
  // What the transport sees from here on is this job's.
  p.commands.sent = 0;
  p.commands.lastFailure = {};
  const SerialOutcome serial = serials_ ? serials_->jobSerial(rec) : SerialOutcome{};
  if (!serial.ok) {
    rec.StatusText = serial.error;
    rec.FailureText = serial.error;
    rec.LastResult = -1;
    p.display.setBar(rec.StatusText, BarColour::Red, 0);
    p.display.endJob(PortState::Failed, serial.error, 0, JobStage::Start);
    return false;
  }
  rec.SerialText = serial.text;
  // Every job starts without a capacity class: a disk that matches no row
  // never shows the previous disk's class.
  rec.BinNo = 0;
  rec.ElapsedSeconds.store(0);
  rec.BadBlkNode = tree_.addRoot(k, BadPageNodeName(k, rec.DriveLetter));
  const std::size_t code = rec.FlashType[kScanCodeByte];
  if (code < ConfigImage::kCodeTypeCount) {
    const auto ct = config_.codeType(code);
    std::copy(ct.begin(), ct.end(), rec.Code.begin());
  } else {
    rec.Code.fill(0);  // names a missing code type: the download will refuse it
  }
  sequence_.PrepareJob(k, rec, config_);
  rec.JobArrival = rec.Arrival;
  rec.Busy.store(true);
  rec.Running.store(1);
  // A Stop All or close request that came while this start was on its way
  // may have passed this port before Running was set: this job stops too.
  if (startEpoch_.load() != epoch || closing_.load()) rec.Running.store(0);
  p.display.beginJob();
  // The previous worker of this port has ended (the port was not busy); the
  // assignment joins it before the new one starts.
  p.worker = std::jthread([this, k] { workerBody(k); });
  return true;
}

std::vector<int> Station::startPorts(StartWhich which, const std::vector<int>& chosen,
                                     std::uint64_t epoch) {
  std::lock_guard lock(controlMutex_);
  std::vector<int> started;
  if (startEpoch_.load() != epoch) return started;
  if (which == StartWhich::All || which == StartWhich::Chosen) tree_.clear();
  bool tried = false;
  for (int k = 0; k < kPortCount; ++k) {
    if (startEpoch_.load() != epoch) break;
    const bool listed = std::find(chosen.begin(), chosen.end(), k) != chosen.end();
    if ((which == StartWhich::Chosen || which == StartWhich::One) && !listed) continue;
    FORMATINFO& rec = ports_[k].rec;
    if (which == StartWhich::Arrivals && rec.JobArrival == rec.Arrival) continue;
    if (!startable(k)) continue;
    tried = true;
    refreshSnapshots(k);
    if (startJob(k, epoch)) started.push_back(k);
    // A job refused at its start (no serial number) also counts as this
    // disk's job: its bar says why, and the disk is not tried again and again.
    if (which == StartWhich::Arrivals) rec.JobArrival = rec.Arrival;
  }
  switch (which) {
    case StartWhich::All:
    case StartWhich::Chosen:
      stopAllEnabled_ = true;
      break;
    case StartWhich::One:
      if (tried) stopAllEnabled_ = true;
      break;
    case StartWhich::Arrivals:
      if (!started.empty()) stopAllEnabled_ = true;
      break;
  }
  return started;
}

void Station::StartAll() {
  startPorts(StartWhich::All, {}, startEpoch_.load());
}

std::vector<int> Station::StartPorts(const std::vector<int>& ports) {
  return startPorts(StartWhich::Chosen, ports, startEpoch_.load());
}

std::vector<int> Station::StartArrivals() {
  return startPorts(StartWhich::Arrivals, {}, startEpoch_.load());
}

void Station::RequestStartAll(StartDone done) {
  queueStart({StartWhich::All, {}, {}, std::move(done), startEpoch_.load()});
}

void Station::RequestStartPorts(std::vector<int> ports, StartDone done) {
  queueStart({StartWhich::Chosen, std::move(ports), {}, std::move(done), startEpoch_.load()});
}

void Station::RequestStartArrivals(StartDone done) {
  queueStart({StartWhich::Arrivals, {}, {}, std::move(done), startEpoch_.load()});
}

void Station::RequestStartChosen(std::function<std::vector<int>()> choose, StartDone done) {
  queueStart({StartWhich::Chosen, {}, std::move(choose), std::move(done), startEpoch_.load()});
}

void Station::RequestPortButtonClick(int k) {
  if (portButtonStarts(k)) queueStart({StartWhich::One, {k}, {}, {}, startEpoch_.load()});
}

bool Station::startPending() const {
  std::lock_guard l(starterMutex_);
  return !startQueue_.empty() || starting_;
}

void Station::queueStart(StartRequest request) {
  {
    std::lock_guard l(starterMutex_);
    if (starterStopped_) return;
    startQueue_.push_back(std::move(request));
    if (!starter_.joinable())
      starter_ = std::jthread([this](std::stop_token stop) { starterBody(stop); });
  }
  starterWake_.notify_one();
}

void Station::starterBody(std::stop_token stop) {
  std::unique_lock l(starterMutex_);
  while (true) {
    starterWake_.wait(l, stop, [this] { return !startQueue_.empty(); });
    if (stop.stop_requested()) break;
    StartRequest r = std::move(startQueue_.front());
    startQueue_.erase(startQueue_.begin());
    starting_ = true;
    l.unlock();
    std::vector<int> started;
    try {
      if (hooks_.beforeQueuedStart) hooks_.beforeQueuedStart();
      // A request given before a Stop All or a close request is dropped.
      if (r.epoch == startEpoch_.load()) {
        const std::vector<int> chosen = r.choose ? r.choose() : r.ports;
        started = startPorts(r.which, chosen, r.epoch);
      }
      // A dropped request started nothing because of the stop, not for want
      // of ports: its `done` is not told "none" (the window would say that
      // no port was there to start).
      const bool dropped = started.empty() && r.epoch != startEpoch_.load();
      if (r.done && !dropped) r.done(started);
    } catch (...) {
      // The starter serves the next request whatever this one met.
    }
    l.lock();
    starting_ = false;
    if (startQueue_.empty()) starterIdle_.notify_all();
  }
  starting_ = false;
  starterIdle_.notify_all();
}

void Station::stopStarter() {
  {
    std::lock_guard l(starterMutex_);
    starterStopped_ = true;
  }
  // No request makes a starter after this; the one there ends at its next wait.
  if (starter_.joinable()) {
    starter_.request_stop();
    starter_.join();
  }
}

void Station::StopAll() {
  // While closing every job has been told to stop already.
  if (closing_.load() || !ask(msg::kStopAll)) return;
  // Before the jobs are told: a start still on its way sees it (startJob).
  startEpoch_.fetch_add(1);
  if (hooks_.allStopped) hooks_.allStopped();
  for (auto& p : ports_) p.rec.Running.store(0);
}

bool Station::portButtonStarts(int k) {
  if (k < 0 || k >= kPortCount) return false;
  Port& p = ports_[k];
  {
    const PortView v = p.display.snapshot();
    if (v.buttonCaption.empty() || !v.buttonEnabled) return false;
  }
  if (p.rec.Busy.load()) {
    // A busy port keeps its snapshots; the worker still reads them.
    if (p.rec.Running.load() == 1 && ask(msg::kStopIt)) p.rec.Running.store(0);
    return false;
  }
  return true;
}

void Station::PortButtonClick(int k) {
  if (portButtonStarts(k)) startPorts(StartWhich::One, {k}, startEpoch_.load());
}

KeyAction Station::KeyPress(StationKey key) {
  if (panel_ == Panel::Production) {
    switch (key) {
      case StationKey::Space:
        StartAll();
        return KeyAction::StartAll;
      case StationKey::CtrlC:
        StopAll();
        return KeyAction::StopAll;
      case StationKey::CtrlS:
        panel_ = Panel::Settings;
        return KeyAction::ShowSettings;
      case StationKey::Escape:
        return KeyAction::Close;
      case StationKey::Other:
        return KeyAction::None;
    }
    return KeyAction::None;
  }
  if (key == StationKey::Escape) {
    if (hooks_.saveSettings) hooks_.saveSettings();
    panel_ = Panel::Production;
    return KeyAction::ReturnFromSettings;
  }
  return KeyAction::None;
}

void Station::Tick() {
  for (auto& p : ports_)
    if (p.rec.Running.load() == 1) p.rec.ElapsedSeconds.fetch_add(1);
}

bool Station::RequestClose() {
  if (closing_.load()) return true;
  if (!ask(msg::kExitQuestion)) return false;
  closing_.store(true);
  startEpoch_.fetch_add(1);
  if (hooks_.stopAuxiliaryThreads) hooks_.stopAuxiliaryThreads();
  for (auto& p : ports_) p.rec.Running.store(0);
  return true;
}

bool Station::FinishClose() {
  if (closed_) return true;
  if (!closing_.load() || anyBusy() || startPending()) return false;
  // Every worker has made its last write (Busy); joining only reaps the
  // threads, which are at their very end.
  WaitForIdle();
  // Saved after the jobs ended, so that what they changed in the image (the
  // serial counter) is in the file.
  if (hooks_.saveSettings) hooks_.saveSettings();
  std::lock_guard lock(controlMutex_);
  for (auto& p : ports_) {
    if (IsOpen(p.rec.hDevice)) {
      devices_.close(p.rec.hDevice);
      p.rec.hDevice = kInvalidHandle;
    }
  }
  closed_ = true;
  return true;
}

void Station::AddNoteToBar(int port, const std::string& note) {
  PortDisplay& display = writableDisplay(port);
  display.setText(display.snapshot().text + " [" + note + "]");
}

void Station::ClearIdleBars() {
  for (int k = 0; k < kPortCount; ++k)
    if (!busy(k)) writableDisplay(k).setText(std::string());
}

void Station::StopJobsAndCloseDevices() {
  for (auto& p : ports_) p.rec.Running.store(0);
  WaitForIdle();
  std::lock_guard lock(controlMutex_);
  for (auto& p : ports_) {
    if (IsOpen(p.rec.hDevice)) devices_.close(p.rec.hDevice);
    if (p.rec.hDevice != kNeverOpened) p.rec.hDevice = kInvalidHandle;
  }
}

bool Station::Close() {
  if (!RequestClose()) return false;
  WaitForIdle();
  return FinishClose();
}

// Whatever way a job ends, this runs last on its worker (see workerBody).
void Station::endJob(int k, bool ran) {
  Port& p = ports_[k];
  FORMATINFO& rec = p.rec;
  // The end time first: the hook records the job, end time and all.
  rec.JobEnded = std::chrono::system_clock::now();
  if (hooks_.jobEnded) {
    try {
      hooks_.jobEnded(k, rec.PortKey, ran ? rec.LastResult : -1);
    } catch (...) {
      // The port must become free whatever the hook met.
    }
  }
  // Discovery leaves the handle of a busy port alone; when the disk left
  // during the job, the worker closes it here, under the lock that readers
  // of another port's handle hold.
  {
    std::lock_guard control(controlMutex_);
    if (rec.Present.load() == 0 && IsOpen(rec.hDevice)) {
      devices_.close(rec.hDevice);
      rec.hDevice = kInvalidHandle;
      p.display.setButtonEnabled(false);
    }
    // The result stays on the bar, marked, until another disk arrives.
    if (rec.Present.load() == 0) p.display.setRemoved(true);
  }
  // Running first, then Busy as the very last write, so a new start never
  // overlaps this worker.
  rec.Running.store(0);
  rec.Busy.store(false, std::memory_order_release);
  // The port's record is not touched after Busy; the end count is the
  // station's, and a new start of this port joins this thread first.
  {
    std::lock_guard l(endMutex_);
    ++jobsEnded_;
  }
  jobEnded_.notify_all();
}

bool Station::openJobDisk(Port& p) {
  FORMATINFO& rec = p.rec;
  if (IsOpen(rec.hDevice)) return true;
  rec.hDevice = devices_.open(rec.DevicePath);
  if (IsOpen(rec.hDevice)) return true;
  rec.hDevice = kInvalidHandle;
  p.display.setButtonEnabled(false);
  p.display.setText("");
  p.display.endJob(PortState::Idle, "", 0);
  rec.DriveLetter.clear();
  return false;
}

Station::SequenceEnd Station::runSequence(PortJob& job) {
  SequenceEnd end;
  try {
    if (options_.highFormatSelected()) {
      end.highFormatPath = true;
      end.result = sequence_.RunHighFormatOnly(job);
      return end;
    }
    end.result = sequence_.RunProduction(job);
    // Under the soldering check the sequence's result is its verdict.
    if (options_.highChipCheck.load()) {
      end.solderingVerdict = true;
      return end;
    }
    if (end.result == kHandOverToHighFormat) {
      end.highFormatPath = true;
      end.result = sequence_.RunHighFormatOnly(job);
    }
  } catch (const std::bad_alloc&) {
    end.result = msg::kMemoryError;
    end.failure = messages_.str(msg::kMemoryError);
  } catch (const std::exception& e) {
    // A failure inside a stage is never success.
    end.result = -1;
    end.failure = std::string("internal error: ") + e.what();
  } catch (...) {
    end.result = -1;
    end.failure = "internal error";
  }
  return end;
}

void Station::showSolderingVerdict(Port& p, std::int32_t result) {
  FORMATINFO& rec = p.rec;
  // The soldering check's verdict replaces the result line.
  const bool ok = result == kSolderingCheckPassed;
  rec.LastResult = ok ? 0 : (result == 0 ? -1 : result);
  rec.StatusText = ok ? kSolderingOkText : kSolderingSuspectText;
  p.display.setBar(rec.StatusText, ok ? BarColour::Blue : BarColour::Red, 0);
  if (!ok) rec.FailureText = rec.StatusText;  // the verdict is the reason
  rec.Stage = ok ? JobStage::Done : JobStage::SolderingCheck;
  p.display.endJob(ok ? PortState::Passed : PortState::Failed, rec.FailureText, 0, rec.Stage);
}

std::string Station::failureReason(Port& p, std::int32_t result, std::string failure,
                                   const std::string& barText, bool present) {
  // The result line replaces the failing step's own message on the bar; the
  // report, the job summary and the port's view keep it, so the reason is
  // not lost.
  if (failure.empty()) failure = barText;
  const auto first = failure.find_first_not_of(' ');
  failure = first == std::string::npos ? "result " + std::to_string(result) : failure.substr(first);
  if (!present) {
    // The disk left its socket: that is the cause, whatever the step met (a
    // pull stops the job the way a Stop does).
    return result == msg::kCancel ? std::string(kDiskRemovedReason)
                                  : std::string(kDiskRemovedReason) + ": " + failure;
  }
  if (result != msg::kCancel) {
    // What the disk or the host answered to the command the job ended on, so
    // that a refused table write, a silent disk and a medium error do not all
    // read as the step's one message.
    const std::string seen = LastCommandFailureText(p.commands, messages_.language());
    if (!seen.empty()) failure += " (" + seen + ")";
  }
  return failure;
}

void Station::showResultLine(Port& p, std::int32_t result, bool highFormatPath) {
  const FORMATINFO& rec = p.rec;
  JobOutcome outcome;
  outcome.badPages = rec.BadPages;
  outcome.diskSectors = rec.DiskSectors;
  outcome.fixedSectors = highFormatPath ? rec.DiskSectors : rec.FixedSectors;
  outcome.elapsedSeconds = rec.ElapsedSeconds.load();
  outcome.binNo = rec.BinNo;
  p.rec.StatusText = FinishedStatusText(messages_, outcome);
  BarColour colour = BarColour::Blue;
  if (result != 0)
    colour = BarColour::Red;
  else if (options_.logicScan.load() && rec.LogicCleanPasses == 0)
    colour = BarColour::Magenta;
  p.display.setBar(ResultLine(messages_, outcome), colour, 0);
}

void Station::workerBody(int k) {
  Port& p = ports_[k];
  FORMATINFO& rec = p.rec;
  // Whatever way the body ends, the job is over (endJob).
  struct EndOfJob {
    Station& station;
    int k;
    bool ran = false;  // the disk was opened and the sequence ran
    ~EndOfJob() { station.endJob(k, ran); }
  } endOfJob{*this, k};

  if (!openJobDisk(p)) return;
  rec.FixedSectors = 0;
  rec.FailureText.clear();  // no reason of an earlier job survives into this one
  endOfJob.ran = true;

  PortJob job = PortRecords::JobOf(*this, k);
  SequenceEnd end = runSequence(job);
  if (end.solderingVerdict) {
    showSolderingVerdict(p, end.result);
    return;
  }
  rec.LastResult = end.result;
  // Read once: the reason and the operator's stop below must agree on it.
  const bool present = rec.Present.load() != 0;
  std::string reason;
  if (end.result != 0) {
    const PortView last = p.display.snapshot();
    end.failure = failureReason(p, end.result, std::move(end.failure), last.text, present);
    job.treeLine(end.failure);
    reason = ExpandPercent(end.failure, last.percent);
  }
  rec.FailureText = std::move(end.failure);
  if (end.result == 0) rec.Stage = JobStage::Done;
  // A pulled disk stops its job the way the operator's Stop does; only a
  // stop with the disk still there is the operator's.
  const bool stoppedByOperator = end.result == msg::kCancel && present;
  p.display.endJob(end.result == 0 ? PortState::Passed : PortState::Failed, reason, rec.BinNo,
                   rec.Stage, stoppedByOperator);
  if (end.highFormatPath && options_.highChipCheck.load()) return;
  showResultLine(p, end.result, end.highFormatPath);
}

}  // namespace kvx

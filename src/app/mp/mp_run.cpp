#include "app/mp/mp_run.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include "web/metrics_feed.h"
#include "app/mp/batch_run.h"
#include "app/mp/port_accounting.h"
#include "app/mp/terminal_progress.h"
#include "app/mp/udev_rule_command.h"
#include "runtime/station_folder_notes.h"
#include "core/station_file.h"
#include "engine/report/batch_yield.h"
#include "engine/report/job_summary.h"
#include "engine/report/production_backend.h"
#include "platform/linux/udev_rule.h"

namespace kvx::mp {
namespace {

namespace fs = std::filesystem;

int SetupError(const RunContext& c, const std::string& reason) {
  std::fprintf(c.err, "kvx-mp: %s\n", reason.c_str());
  return kExitUsage;
}

// The start-up note on the station folder, once; on a terminal wrapped to
// its width, so that the live view below it keeps its rows.
void SayFolderNote(const RunContext& c) {
  if (c.folderNote.empty()) return;
  std::string text = "kvx-mp: " + c.folderNote;
  c.folderNote.clear();
  winsize ws{};
  if (c.errIsTerminal && ::ioctl(::fileno(c.err), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 8) {
    const std::size_t width = ws.ws_col;
    std::string wrapped, line;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(at, end - at);
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        wrapped += line + "\n";
        line = "  ";
      }
      // A word longer than the line (a long path) is cut where the line ends.
      while (line.size() + word.size() > width) {
        const std::size_t room = width - line.size();
        wrapped += line + word.substr(0, room) + "\n";
        word.erase(0, room);
        line = "  ";
      }
      line += (line.empty() || line == "  " ? "" : " ") + word;
      at = end + 1;
    }
    text = wrapped + line;
  }
  std::fprintf(c.err, "%s\n", text.c_str());
  std::fflush(c.err);
}

// How often a wait looks at the Ctrl+C flag.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

bool Interrupted(const RunContext& c) {
  return c.interrupt && c.interrupt->load() != 0;
}

// The ports of the jobs the last Start All started: each has its root node
// in the bad-page tree, which Start All empties first.
std::vector<int> StartedPorts(Station& station) {
  std::set<int> ports;
  for (const auto& node : station.badPageTree().snapshot()) ports.insert(node.port);
  return {ports.begin(), ports.end()};
}

// False when an export that was asked for was not written.
bool ExportDisks(StationRuntime& rt, const std::vector<JobSummary>& jobs, const fs::path& dir,
                 const RunContext& c) {
  bool all = true;
  for (const JobSummary& j : jobs)
    for (const std::string& failure : rt.disks().exportDisk(j.devicePath, j.result == 0, dir)) {
      std::fprintf(c.err, "kvx-mp: %s\n", failure.c_str());
      all = false;
    }
  return all;
}

// Simulated disks the station has no port for are named, not dropped unseen.
// False when there were any.
bool WarnDisksWithoutPort(StationRuntime& rt, const RunContext& c) {
  const auto lost = DisksWithoutPort(rt);
  if (lost.empty()) return true;
  std::string list;
  for (const auto& p : lost) list += (list.empty() ? "" : ", ") + p;
  std::fprintf(c.err, "kvx-mp: warning: %zu disk(s) on no port (the station has %d ports): %s\n",
               lost.size(), kPortCount, list.c_str());
  return false;
}

// Asks on the terminal before the port records change (or takes --yes).
// kExitOk for a yes; else the command's status: a usage error without a
// terminal to ask on, 1 when the answer was no.
// `withoutTerminal` says why nothing happens when there is no terminal.
int ConfirmPortRecordChange(const std::string& question, const std::string& withoutTerminal,
                            const MpOptions& o, const RunContext& c) {
  if (o.yes) return kExitOk;
  if (!c.inIsTerminal) {
    std::fprintf(c.err, "kvx-mp: %s\n", withoutTerminal.c_str());
    return kExitUsage;
  }
  std::fprintf(c.err, "kvx-mp: %s [y/N] ", question.c_str());
  std::fflush(c.err);
  char answer[16] = {};
  if (!std::fgets(answer, sizeof answer, c.in) || (answer[0] != 'y' && answer[0] != 'Y')) {
    std::fprintf(c.err, "kvx-mp: the port records stay\n");
    return kExitJobFailed;
  }
  return kExitOk;
}

// ports --forget: the port records go, after a yes.
int ForgetPortRecords(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  const std::size_t records = rt.ini().ReadSection("Ports").size();
  const std::string where = rt.ini().path().string();
  const std::string question = "forget the " + std::to_string(records) + " port record(s) of " +
                               where +
                               "? Every socket then gets its port again in the order its disk "
                               "is found.";
  const std::string withoutTerminal = "ports --forget asks before it forgets the port records of " +
                                      where + "; add --yes to forget them without a question";
  if (const int status = ConfirmPortRecordChange(question, withoutTerminal, o, c);
      status != kExitOk)
    return status;
  rt.discovery().ClearPorts();
  std::fprintf(c.err, "kvx-mp: forgot %zu port record(s) of %s\n", records, where.c_str());
  return kExitOk;
}

// ports --learn: the sockets of the hubs that hold a disk get their ports in
// the hubs' own order, after a yes.
int LearnPortRecords(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  const std::vector<std::string> sockets = rt.discovery().SocketsInHubOrder();
  const std::string where = rt.ini().path().string();
  if (sockets.empty()) {
    std::fprintf(c.err,
                 "kvx-mp: no hub holds a disk: plug one disk into each hub of the station, then "
                 "run ports --learn again; the port records stay\n");
    return kExitJobFailed;
  }
  std::string plan;
  for (std::size_t k = 0; k < sockets.size(); ++k)
    plan += "\n  " + SlotName(int(k)) + " = " + sockets[k];
  const std::string question = "number " + std::to_string(sockets.size()) +
                               " socket(s) in the hubs' order, replacing the port records of " +
                               where + "?" + plan + "\n";
  const std::string withoutTerminal = "ports --learn asks before it replaces the port records of " +
                                      where + "; add --yes to replace them without a question";
  if (const int status = ConfirmPortRecordChange(question, withoutTerminal, o, c);
      status != kExitOk)
    return status;
  rt.discovery().NumberSockets(sockets);
  std::fprintf(c.err, "kvx-mp: numbered %zu socket(s) in the hubs' order in %s:%s\n",
               sockets.size(), where.c_str(), plan.c_str());
  return kExitOk;
}

// One refresh on a thread of its own, so Ctrl+C can cut it short (a slow or
// hanging disk would otherwise hold the station for the whole walk). False
// when it was interrupted.
bool RefreshUnlessInterrupted(StationRuntime& rt, const RunContext& c) {
  std::future<void> refresh = std::async(std::launch::async, [&] { rt.refreshNow(); });
  // Wakes as soon as the refresh ends; the interval only bounds how long a
  // Ctrl+C waits to be seen (the signal handler can only set a flag).
  while (refresh.wait_for(kInterruptCheck) != std::future_status::ready) {
    // Again and again: a cut that comes before the refresh has begun is lost.
    if (Interrupted(c)) rt.discovery().cutShort();
  }
  refresh.get();
  return !Interrupted(c);
}

// With the shared database: sends the job records still queued in the
// station folder (jobs hand theirs over as they end) and says where they
// wait when the database cannot take them.
void SendQueuedRecords(StationRuntime& rt, const RunContext& c, const char* when) {
  JobRecorder* recorder = rt.jobRecorder();
  if (!recorder) return;
  const std::size_t left = recorder->flush();
  // Records no file took: their whole line, so that the operator's log
  // keeps them.
  for (const std::string& line : recorder->unsaved())
    std::fprintf(c.err,
                 "kvx-mp: warning: job record in memory only, neither queued nor sent: %s\n",
                 line.c_str());
  if (left == 0) return;
  std::fprintf(c.err,
               "kvx-mp: warning: %zu job record(s) wait in %s %s (%s); they are sent when the "
               "database %s is back\n",
               left, recorder->queueFile().c_str(), when, recorder->lastError().c_str(),
               rt.backend().describe().c_str());
}

// The CSV production log through the local backend: one time stamp for the
// whole production.
std::string WriteProductionLog(const std::string& path, const std::string& stationFolder,
                               const std::vector<JobSummary>& jobs) {
  const std::string stamp = LocalIsoTimestamp();
  std::vector<JobRecord> records;
  for (const JobSummary& j : jobs) records.push_back({{}, stationFolder, stamp, j});
  return LocalProductionBackend({}, path, stationFolder).recordJobs(records);
}

}  // namespace

bool CheckRunLog(const MpOptions& o, const RunContext& c) {
  if (o.reportFile.empty()) return true;
  // A link is not followed, a named pipe not waited on: both are refused.
  const OpenedFile log = OpenFileForAppend(o.reportFile);
  if (!log) {
    SetupError(c, "production log: " + log.message);
    return false;
  }
  return true;
}

bool AppendRunLog(StationRuntime& rt, const MpOptions& o, const RunContext& c,
                  const std::vector<JobSummary>& jobs) {
  if (o.reportFile.empty()) return true;
  const std::string error = WriteProductionLog(o.reportFile, fs::absolute(rt.home()).string(), jobs);
  if (!error.empty()) {
    std::fprintf(c.err, "kvx-mp: production log not written: %s\n", error.c_str());
    return false;
  }
  return true;
}

void WriteRunLogSummary(const MpOptions& o, const RunContext& c) {
  if (o.reportFile.empty()) return;
  BatchYield logYield;
  std::string problem = LogYield(o.reportFile, logYield);
  const std::string summary = YieldFileFor(o.reportFile);
  if (problem.empty()) problem = WriteYieldFile(summary, logYield);
  if (!problem.empty())
    std::fprintf(c.err, "kvx-mp: yield summary %s not written: %s\n", summary.c_str(),
                 problem.c_str());
}

void TerminalOperator::inform(const OperatorMessage& notice) {
  std::fprintf(err_, "kvx-mp: %s: %s\n", notice.title.c_str(), notice.text.c_str());
}

int ListPorts(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  SayFolderNote(c);
  if (o.forgetPorts)
    if (const int status = ForgetPortRecords(rt, o, c); status != kExitOk) return status;
  if (o.learnPorts)
    if (const int status = LearnPortRecords(rt, o, c); status != kExitOk) return status;
  if (!RefreshUnlessInterrupted(rt, c)) return kExitInterrupted;
  Station& station = rt.station();
  int shown = 0;
  const std::vector<PortSlotView> slots = station.portSlots();
  for (int k = 0; k < kPortCount; ++k) {
    const PortSlotView& slot = slots[std::size_t(k)];
    if (!slot.present) continue;
    const PortView v = station.display(k).snapshot();
    std::string line =
        PortListLine(k, slot.portKey, slot.devicePath, ExpandPercent(v.text, v.percent));
    if (!slot.linkWarning.empty()) line += "  [warning: " + slot.linkWarning + "]";
    if (c.outIsTerminal)
      std::fprintf(c.out, "%s%s\033[0m\n", AnsiColour(v.colour), line.c_str());
    else
      std::fprintf(c.out, "%s\n", line.c_str());
    ++shown;
  }
  if (shown == 0) std::fprintf(c.err, "kvx-mp: no disk is attached\n");
  for (const std::string& w : rt.discovery().linkWarnings().controllers)
    std::fprintf(c.err, "kvx-mp: warning: %s\n", w.c_str());
  const bool everyDiskHasAPort = WarnDisksWithoutPort(rt, c);
  // Slots held by records of sockets without a disk now: forgetting them
  // gives the disks on no port a slot. (With a disk in every slot, they are
  // more disks than the station has ports.)
  if (!everyDiskHasAPort && shown < kPortCount)
    std::fprintf(c.err,
                 "kvx-mp: the port records hold every slot; `kvx-mp ports --forget` clears "
                 "them (in the window: Settings, Port records, Clear port records)\n");
  // Root opens every disk, so a disk the group kvx cannot open would go
  // unnoticed until an operator meets it: name those the udev rule leaves out.
  if (!rt.simulated() && ::geteuid() == 0)
    WarnDisksOutsideRule(SettingsUsbId(rt.imageSnapshot()), {}, c.err);
  std::fflush(c.out);
  return everyDiskHasAPort ? kExitOk : kExitJobFailed;
}

int Produce(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  // On a line: the station is seen on the line's view while it produces.
  rt.startHeartbeat();
  // Built while no job runs; its hook is taken back when it goes.
  std::unique_ptr<metrics::MetricsFeed> metricsFeed;
  if (!o.metricsListen.empty()) {
    std::string error;
    metricsFeed = metrics::MetricsFeed::Start(rt, o.metricsListen,
                                              std::string("kvx-mp ") + KVX_VERSION, error);
    if (!metricsFeed) return SetupError(c, error);
    std::fprintf(c.err, "kvx-mp: metrics on http://%s/metrics\n", metricsFeed->address().c_str());
    std::fflush(c.err);
  }
  if (o.watch) {
    SayFolderNote(c);
    return ProduceWatch(rt, o, c);
  }
  Station& station = rt.station();

  // Set-up first: no job starts when its results could not be kept.
  if (!o.exportDir.empty()) {
    if (!rt.disks().canExport())
      return SetupError(c, "--export-dir works only with simulated disks");
    std::error_code ec;
    fs::create_directories(o.exportDir, ec);
    if (ec || !fs::is_directory(o.exportDir, ec))
      return SetupError(c, "export folder " + o.exportDir + " cannot be made: " + ec.message());
    if (::access(o.exportDir.c_str(), W_OK | X_OK) != 0)
      return SetupError(c, "export folder " + o.exportDir + " cannot be written: " +
                               std::strerror(errno));
  }
  if (!CheckRunLog(o, c)) return kExitUsage;
  if (!ApplyScanLevel(rt, o, c)) return kExitUsage;

  SayFolderNote(c);
  if (rt.jobRecorder())
    std::fprintf(c.err, "kvx-mp: serial counters and job records: %s\n", rt.backend().describe().c_str());
  SendQueuedRecords(rt, c, "before the jobs");

  if (!RefreshUnlessInterrupted(rt, c)) {
    std::fprintf(c.err, "kvx-mp: interrupted before any job started\n");
    return kExitInterrupted;
  }
  WarnDisksWithoutPort(rt, c);
  // Before the first job can start.
  JobEnds ended(rt);
  if (o.failed) {
    // Only the ports that failed last time; the others are not accounted
    // for as unproduced.
    const std::vector<int> rerun = rt.startFailed();
    if (rerun.empty()) {
      std::fprintf(c.err, "kvx-mp: no port whose last job failed has its disk in its socket\n");
      return kExitOk;
    }
  } else {
    station.StartAll();
  }
  const std::vector<int> started = StartedPorts(station);
  // Every disk the refresh found is accounted for: a line with the reason
  // for each one that got no job.
  const std::vector<UnproducedPort> unproduced =
      o.failed ? std::vector<UnproducedPort>{} : UnproducedPorts(rt, started);
  for (const UnproducedPort& u : unproduced)
    std::fprintf(c.err, "kvx-mp: %s %s %s: %s\n", PortButtonCaption(u.slot).c_str(), u.key.c_str(),
                 u.path.c_str(), u.reason.c_str());
  const bool someFailed = std::any_of(unproduced.begin(), unproduced.end(),
                                      [](const UnproducedPort& u) { return u.failed; });
  if (started.empty()) {
    // Nothing produced is not a success: a wrong setting would pass unseen.
    std::fprintf(c.err, unproduced.empty()
                            ? "kvx-mp: no port could be started (no attached disk was identified)\n"
                            : "kvx-mp: no port could be started\n");
    return kExitJobFailed;
  }

  LiveView view(o, c);
  const bool stopped = RunUntilDone(
      rt, c, view, [&] { return started; },
      [&](bool) {
        return std::none_of(started.begin(), started.end(), [&](int k) { return station.busy(k); });
      },
      // Ctrl+C is the operator's Stop All; the operator answers OK.
      [&] { station.StopAll(); });

  std::vector<JobSummary> jobs;
  for (int k : started) jobs.push_back(SummarizePort(station, k));
  // The station looks for devices only when asked to refresh; whether a
  // job's disk was still attached was decided as the job ended (a disk
  // taken out after its job is not a disk lost mid-job).
  const std::vector<EndedJob> endings = ended.take();
  for (JobSummary& j : jobs)
    for (const EndedJob& e : endings)
      if (e.summary.slot == j.slot && e.summary.removed) MarkRemoved(j);
  int status = ReportJobs(rt, o, c, view, jobs);
  if (someFailed) status = kExitJobFailed;
  SendQueuedRecords(rt, c, "after the jobs");
  if (AppendRunLog(rt, o, c, jobs))
    WriteRunLogSummary(o, c);
  else if (status == kExitOk)
    status = kExitUsage;
  // An export that was asked for and not written fails the run.
  if (!o.exportDir.empty() && !ExportDisks(rt, jobs, o.exportDir, c) && status == kExitOk)
    status = kExitUsage;
  return stopped ? kExitInterrupted : status;
}

int RunCommand(const MpOptions& o, const RunContext& c) {
  const std::string missingHome = o.home.empty() ? "" : MissingStationFolderNote("kvx-mp", o.home);
  if (o.command == Command::Report || o.command == Command::Serve) {
    // Both read only the ini's [Database] Url from the station folder, and
    // only when neither --db (nor report's --log) is given.
    if (!missingHome.empty() && !o.databaseUrl && o.reportLog.empty())
      std::fprintf(c.err, "kvx-mp: warning: %s; no [Database] Url is read from it\n",
                   missingHome.c_str());
  }
  if (o.command == Command::Report) return ReportCommand(o, c);
  if (o.command == Command::Serve) return ServeCommand(o, c);
  RuntimeOptions ro = c.runtime;
  ro.home = o.home.empty() ? c.exeDir : fs::path(o.home);
  ro.simDisks = o.simDisks;
  ro.simProfile = o.simProfile;
  ro.program = std::string("kvx-mp ") + KVX_VERSION;
  if (o.databaseUrl) ro.databaseUrl = o.databaseUrl;
  if (!o.stationName.empty()) ro.stationName = o.stationName;
  // Commands that only read leave the station folder as it is.
  ro.readOnly = o.command == Command::ConfigShow || o.command == Command::ConfigGet ||
                o.command == Command::FlashTypesList || o.command == Command::FlashTypesExport ||
                o.command == Command::CodeTypesList || o.command == Command::UdevRule;
  // The runtime refuses a missing folder too; this says what to do about it.
  if (!missingHome.empty()) {
    std::fprintf(c.err, "kvx-mp: %s\n", missingHome.c_str());
    return kExitUsage;
  }
  TerminalOperator op(c.err);
  std::string error;
  auto rt = StationRuntime::Create(ro, op, error);
  if (!rt) return SetupError(c, error);
  // A command that saves the settings writes config.dat itself.
  const bool saves = o.command == Command::ConfigSet || o.command == Command::FlashTypesImport ||
                     o.command == Command::CodeTypesLoad;
  c.folderNote = saves ? "" : MissingSettingsFileNote(rt->filesFolder(), rt->demoSettings());
  for (const auto& w : rt->warnings()) std::fprintf(c.err, "kvx-mp: warning: %s\n", w.c_str());
  // A job record or a job's result that cannot be saved is said while the
  // jobs run, not at the next start.
  const auto sayNow = [err = c.err](const std::string& problem) {
    std::fprintf(err, "kvx-mp: warning: %s\n", problem.c_str());
    std::fflush(err);
  };
  rt->setWarningSink(sayNow);
  if (JobRecorder* recorder = rt->jobRecorder()) recorder->setProblemSink(sayNow);

  int status = kExitOk;
  switch (o.command) {
    case Command::Ports:
      status = ListPorts(*rt, o, c);
      break;
    case Command::Produce:
      status = Produce(*rt, o, c);
      break;
    case Command::ConfigShow:
    case Command::ConfigGet:
    case Command::ConfigSet:
      status = ConfigCommand(*rt, o, c);
      break;
    case Command::FlashTypesList:
    case Command::FlashTypesExport:
    case Command::FlashTypesImport:
      status = FlashTypesCommand(*rt, o, c);
      break;
    case Command::CodeTypesList:
    case Command::CodeTypesLoad:
      status = CodeTypesCommand(*rt, o, c);
      break;
    case Command::UdevRule:
      status = UdevRuleCommand(*rt, o, c);
      break;
    case Command::Report:
    case Command::Serve:
      break;
  }
  // The commands that only print say it after their output, unless they
  // refused their arguments.
  if (status == kExitOk) SayFolderNote(c);
  c.folderNote.clear();
  rt->shutdown();
  return status;
}

}  // namespace kvx::mp

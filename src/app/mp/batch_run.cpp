#include "app/mp/batch_run.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/mp/port_accounting.h"
#include "engine/report/batch_yield.h"
#include "engine/report/job_json.h"

namespace kvx::mp {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the Ctrl+C flag.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

}  // namespace

std::string PortListLine(int slot, const std::string& key, const std::string& path,
                         const std::string& text) {
  std::string k = key, p = path;
  k.resize(std::max<std::size_t>(k.size(), 14), ' ');
  p.resize(std::max<std::size_t>(p.size(), 10), ' ');
  return PortButtonCaption(slot) + "  " + k + "  " + p + "  " + text;
}

// "Port-1   Port-1-1.1      blue     Finished. ...", a failure's line led by
// "FAILED at <step>: <reason>".
std::string FinalLine(const JobSummary& s) {
  std::string colour = s.colour;
  colour.resize(std::max<std::size_t>(colour.size(), 8), ' ');
  return PortListLine(s.slot, s.portKey, s.devicePath,
                      colour + (s.shownLine.empty() ? s.text : s.shownLine));
}

std::string JobJsonLine(const JobSummary& job) {
  // Texts come from devices and files: never let a stray byte break the output.
  return JobJsonFields(job).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FailureLine(const JobSummary& j) {
  if (j.result == 0 || j.failure.empty()) return {};
  return "kvx-mp: " + PortButtonCaption(j.slot) + " " + j.portKey + ": " + j.failure;
}

JobEnds::JobEnds(StationRuntime& rt)
    : runtime_(rt), previous_(rt.station().hooks().jobEnded) {
  rt.station().hooks().jobEnded = [this](int port, const std::string& portKey,
                                         std::int32_t result) {
    if (previous_) previous_(port, portKey, result);
    Station& station = runtime_.station();
    EndedJob job;
    const PortState state = station.display(port).snapshot().state;
    job.ran = state == PortState::Passed || state == PortState::Failed;
    job.summary = SummarizePort(station, port);
    // Here, before the port is free: whatever happens to the disk after its
    // job (the next disk of a shift going in) is not this job's.
    NoteRemoval(runtime_, job.summary);
    runtime_.disks().addDeviceFigures(job.summary);
    std::lock_guard l(m_);
    ended_.push_back(std::move(job));
  };
}

JobEnds::~JobEnds() { runtime_.station().hooks().jobEnded = previous_; }

std::vector<EndedJob> JobEnds::take() {
  std::vector<EndedJob> out;
  std::lock_guard l(m_);
  out.swap(ended_);
  return out;
}

bool ApplyScanLevel(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (!o.scanLevel) return true;
  auto lock = rt.settingsLock();
  const int levels = rt.settings().form().levelCount;
  if (*o.scanLevel >= levels) {
    std::fprintf(c.err, "kvx-mp: scan level %d is not offered (0..%d with LevelCount %d)\n",
                 *o.scanLevel, levels - 1, levels);
    return false;
  }
  rt.settings().ScanLevelChanged(*o.scanLevel);
  return true;
}

LiveView::LiveView(const MpOptions& o, const RunContext& c)
    : shown_(!o.json || c.errIsTerminal),
      terminal_(o.json ? c.errIsTerminal : c.outIsTerminal),
      period_(terminal_ ? c.terminalPeriodMs : c.plainPeriodMs),
      progress_(o.json ? c.err : c.out, terminal_) {}

void LiveView::draw(const std::vector<PortLine>& lines) {
  if (shown_) progress_.draw(lines);
}

void LiveView::finish() {
  if (shown_) progress_.finish();
}

void LiveView::above(std::FILE* stream, const std::string& line) {
  if (shown_) progress_.clear();
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

std::vector<PortLine> LinesOf(StationRuntime& rt, const std::vector<int>& ports) {
  Station& station = rt.station();
  std::vector<PortLine> lines;
  const std::vector<PortSlotView> slots = station.portSlots();
  for (int k : ports) {
    const PortSlotView& slot = slots[std::size_t(k)];
    PortLine line{k, slot.portKey, station.display(k).snapshot()};
    line.busy = slot.busy;
    line.failed = !slot.busy && slot.lastResult != 0;
    line.elapsed = slot.elapsedSeconds;
    line.language = station.messages().language();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool RunUntilDone(StationRuntime& rt, const RunContext& c, LiveView& view,
                  const std::function<std::vector<int>()>& ports,
                  const std::function<bool(bool interrupted)>& done,
                  const std::function<void()>& onInterrupt,
                  const std::function<void()>& eachTurn) {
  Station& station = rt.station();
  bool interrupted = false;
  auto nextTick = Clock::now() + std::chrono::seconds(1);
  auto nextDraw = Clock::now();
  for (;;) {
    // Read before looking at the ports: a job that ends after this is a
    // change of the count, so the wait below cannot miss the last end.
    const std::uint64_t ended = station.jobsEnded();
    if (eachTurn) eachTurn();
    if (done(interrupted)) break;
    if (!interrupted && c.interrupt && c.interrupt->load() != 0) {
      onInterrupt();
      interrupted = true;
    }
    const auto now = Clock::now();
    if (now >= nextTick) {
      station.Tick();
      nextTick += std::chrono::seconds(1);
    }
    if (view.shown() && now >= nextDraw) {
      view.draw(LinesOf(rt, ports()));
      nextDraw = now + view.period();
    }
    // Until a job ends, the next tick or redraw is due, or the Ctrl+C check.
    auto wake = std::min(nextTick, Clock::now() + kInterruptCheck);
    if (view.shown()) wake = std::min(wake, nextDraw);
    station.WaitForJobEnd(ended, wake);
  }
  view.draw(LinesOf(rt, ports()));
  view.finish();
  return interrupted;
}

int ReportJobs(StationRuntime& rt, const MpOptions& o, const RunContext& c, const LiveView& view,
               std::vector<JobSummary>& jobs) {
  for (JobSummary& j : jobs) rt.disks().addDeviceFigures(j);
  if (o.json) {
    std::fprintf(c.out, "%s\n", JobsToJson(jobs).c_str());
  } else if (!view.terminal()) {
    for (const JobSummary& j : jobs) std::fprintf(c.out, "%s\n", FinalLine(j).c_str());
  }
  std::fflush(c.out);
  // The result line replaced each failing step's own message; say it here.
  for (const JobSummary& j : jobs)
    if (const std::string line = FailureLine(j); !line.empty())
      std::fprintf(c.err, "%s\n", line.c_str());

  // The batch's yield, with the same figures as the window's yield panel.
  const BatchYield yield = ComputeYield(jobs, 0, std::chrono::system_clock::now());
  // With --json, stdout carries only the JSON.
  std::FILE* yieldOut = o.json ? c.err : c.out;
  std::fprintf(yieldOut, "%s", YieldText(yield, rt.language()).c_str());
  std::fflush(yieldOut);
  return yield.failed == 0 ? kExitOk : kExitJobFailed;
}

}  // namespace kvx::mp

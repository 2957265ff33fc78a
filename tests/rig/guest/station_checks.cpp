#include "station_checks.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/udev_hotplug.h"
#include "platform/linux/volume_mounts.h"
#include "rig_support.h"
#include "support/wait_for.h"

namespace kvx::rig {
namespace {

Report report;

struct Options {
  std::string phase, kvxMp, home, logDir, readyFile, mountRoot, fsck;
  int disks = 0, unplugDisk = -1, hangDisk = -1;
  std::uint8_t hangOpcode = 0;
  int hangTimeoutS = 0;
  std::uint64_t unplugAfter = 0;
  int waveSize = 0;  // many-faults: disks plugged at a time for produce --watch
  // operator phase: kvx-mp runs as this user, a member of the station's group.
  uid_t operatorUid = 0;
  gid_t operatorGid = 0, stationGid = 0;
};

struct Gadget {
  std::string configDir, udc;
  SgNode node;
  std::string portKey;  // "Port-" + the USB device's sysfs name
};

// ------------------------------------------------------------ child programs
struct Line {
  std::uint64_t ms;
  std::string text;
};
struct Run {
  int exitCode = -1;  // -1: killed or not started
  std::uint64_t startMs = 0, endMs = 0;
  std::vector<Line> lines;
  std::string output() const {
    std::string s;
    for (const auto& l : lines) s += l.text + "\n";
    return s;
  }
};

// A user the program runs as instead of root: its own group and one
// supplementary group (the station's), as a login would give it.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0, group = 0;
};

// Runs `argv` with stdout and stderr in one pipe, timestamps every line, and
// kills the program after `limitS` seconds (the rig must never hang on it).
// With `as` the child drops root before the exec; `pidOut` receives the
// child's pid while it runs (0 again once it ended).
Run RunProgram(const std::vector<std::string>& argv, int limitS,
               const std::function<void(const Line&)>& onLine = {}, const RunAs* as = nullptr,
               std::atomic<pid_t>* pidOut = nullptr) {
  Run run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  run.startMs = NowMs();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (as && (::setgroups(1, &as->group) != 0 || ::setgid(as->gid) != 0 ||
               ::setuid(as->uid) != 0)) {
      std::fprintf(stderr, "dropping root: %s\n", std::strerror(errno));
      ::_exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return run;
  }
  if (pidOut) pidOut->store(pid);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    for (int i = 0; i < limitS * 10 && !done.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done.load()) ::kill(pid, SIGKILL);
  });
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    pending.append(buf, std::size_t(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      Line l{NowMs(), pending.substr(0, nl)};
      pending.erase(0, nl + 1);
      if (onLine) onLine(l);
      run.lines.push_back(std::move(l));
    }
  }
  if (!pending.empty()) run.lines.push_back({NowMs(), pending});
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pidOut) pidOut->store(0);
  run.endMs = NowMs();
  done = true;
  killer.join();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// ------------------------------------------------------------------ gadgets
std::map<int, Gadget> FindGadgets(const Options& o, const char* check) {
  std::map<int, Gadget> out;
  std::ifstream ready(o.readyFile);
  int disk;
  std::string dir, udc;
  while (ready >> disk >> dir >> udc) out[disk] = {dir, udc, {}, {}};
  for (int d = 0; d < o.disks; ++d) {
    std::uint64_t took = 0;
    const auto n = WaitForGadget(d, 90000, &took);
    report.check(n.has_value() && out.count(d), check,
                 Format("simulated disk %d: %s after %llu ms", d,
                        n ? ("/dev/" + n->name + " at USB " + n->usbDevice).c_str() : "no sg node",
                        (unsigned long long)took));
    if (!n || !out.count(d)) {
      out.erase(d);
      continue;
    }
    out[d].node = *n;
    out[d].portKey = "Port-" + n->busnum + "-" + n->devpath;
  }
  return out;
}

bool Plug(const Gadget& g, bool on) {
  return WriteText(g.configDir + "/UDC", on ? g.udc + "\n" : "\n");
}

std::size_t CountCbws(const std::string& logPath) {
  std::ifstream in(logPath);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" CBW ") != std::string::npos;
  return n;
}

std::string LogOf(const Options& o, int disk) {
  return o.logDir + "/disk" + std::to_string(disk) + ".log";
}

// ------------------------------------------------------------- other disks
std::map<std::string, std::uint32_t> ChecksumOthers(const std::map<int, Gadget>& gadgets) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& n : ScanSgNodes()) {
    bool ours = false;
    for (const auto& [d, g] : gadgets) ours |= g.node.name == n.name;
    if (ours || n.blockName.empty()) continue;
    std::uint64_t bytes = 0;
    if (const auto crc = DeviceCrc("/dev/" + n.blockName, &bytes))
      out["/dev/" + n.blockName] = *crc;
  }
  return out;
}

// ------------------------------------------------------------------- ports
void CheckPorts(const Options& o, const std::map<int, Gadget>& gadgets) {
  const Run run = RunProgram({o.kvxMp, "--home", o.home, "ports"}, 120);
  for (const auto& l : run.lines) report.note("station-ports", "kvx-mp ports: " + l.text);
  report.check(run.exitCode == 0, "station-ports", Format("kvx-mp ports exit %d", run.exitCode));
  // "Port-<slot>  <port key>  <device path>  <status>"; a port without a disk has no "/dev/" path.
  std::map<std::string, std::string> keyOfPath, statusOfPath;
  int identified = 0;
  for (const auto& l : run.lines) {
    const auto w = Words(l.text);
    if (w.size() < 3 || w[2].rfind("/dev/", 0) != 0) continue;
    keyOfPath[w[2]] = w[1];
    statusOfPath[w[2]] = l.text.substr(l.text.find(w[2]) + w[2].size());
    identified += l.text.find("FlashID = 0x") != std::string::npos;
  }
  for (const auto& [d, g] : gadgets) {
    const std::string path = "/dev/" + g.node.name;
    const auto it = keyOfPath.find(path);
    report.check(it != keyOfPath.end() && it->second == g.portKey, "station-ports",
                 Format("simulated disk %d (%s) listed on %s; sysfs says %s", d, path.c_str(),
                        it == keyOfPath.end() ? "no port" : it->second.c_str(), g.portKey.c_str()));
  }
  // Every disk on a USB port gets a slot, ours or not (the slot walk does not
  // ask what a disk is); a disk without our controller is never identified.
  // A disk that is not on USB never gets one.
  for (const auto& n : ScanSgNodes()) {
    bool ours = false;
    for (const auto& [d, g] : gadgets) ours |= g.node.name == n.name;
    if (ours) continue;
    const std::string path = "/dev/" + n.name;
    const bool listed = keyOfPath.count(path) != 0;
    const std::string status = listed ? statusOfPath[path] : std::string();
    if (n.usbDevice.empty())
      report.check(!listed, "station-ports",
                   Format("%s (%s %s, not on USB) is not listed", path.c_str(), n.vendor.c_str(),
                          n.model.c_str()));
    else
      report.check(!listed || (keyOfPath[path] == "Port-" + n.busnum + "-" + n.devpath &&
                               status.find("No flash") != std::string::npos),
                   "station-ports",
                   Format("%s (%s %s on USB %s) is not ours: %s", path.c_str(), n.vendor.c_str(),
                          n.model.c_str(), n.usbDevice.c_str(),
                          listed ? ("its slot " + keyOfPath[path] + " shows" + status).c_str()
                                 : "not listed"));
  }
  // A disk that came up at full speed gets the link warning on its line; the
  // gadgets run at high speed and get none.
  for (const auto& n : ScanSgNodes()) {
    const std::string path = "/dev/" + n.name;
    if (n.usbDevice.empty() || !keyOfPath.count(path)) continue;
    const bool warned = statusOfPath[path].find("USB 1.1 link") != std::string::npos;
    report.check(warned == (n.speed == "12"), "station-link",
                 Format("%s at %s Mbit/s: %s", path.c_str(), n.speed.c_str(),
                        warned ? "warned of its USB 1.1 link" : "no link warning"));
  }
  // The station's ini allows one device per host controller: only the xHCI
  // controller of the generic disk's hub goes over it, and its warning names
  // that disk's slot.
  std::vector<std::string> controllerLines;
  for (const auto& l : run.lines)
    if (l.text.rfind("kvx-mp: warning: host controller ", 0) == 0) controllerLines.push_back(l.text);
  std::string genericSlot;
  for (const auto& l : run.lines) {
    const auto w = Words(l.text);
    if (w.size() >= 3 && w[2].rfind("/dev/", 0) == 0 && l.text.find("No flash") != std::string::npos)
      genericSlot = w[0];
  }
  report.check(controllerLines.size() == 1 && !genericSlot.empty() &&
                   controllerLines[0].find(genericSlot) != std::string::npos &&
                   controllerLines[0].find("dummy_hcd") == std::string::npos,
               "station-link",
               Format("one controller over the limit of 1 device, naming %s: %s",
                      genericSlot.c_str(),
                      controllerLines.empty() ? "none" : controllerLines[0].c_str()));
  report.check(
      identified == o.disks, "station-ports",
      Format("%d ports with an identified flash for %d simulated disks", identified, o.disks));

  // Run as root, `ports` names the USB disks the installed udev rule (the
  // package's) leaves closed to the group kvx, with their ids: the generic
  // QEMU disk, never a gadget disk.
  // "kvx-mp: USB disk not covered by the udev rule R (...): <key> <path> id <id>"
  std::map<std::string, std::pair<std::string, std::string>> uncovered;  // path -> key, id
  for (const auto& l : run.lines) {
    if (l.text.rfind("kvx-mp: USB disk not covered by the udev rule ", 0) != 0) continue;
    const auto w = Words(l.text);
    if (w.size() >= 4 && w[w.size() - 2] == "id")
      uncovered[w[w.size() - 3]] = {w[w.size() - 4], w.back()};
  }
  int otherUsb = 0;
  for (const auto& n : ScanSgNodes()) {
    if (n.usbDevice.empty()) continue;
    bool ours = false;
    for (const auto& [d, g] : gadgets) ours |= g.node.name == n.name;
    const std::string path = "/dev/" + n.name;
    const auto it = uncovered.find(path);
    if (ours) {
      report.check(it == uncovered.end(), "station-rule",
                   Format("gadget disk %s (%s) is covered by the installed rule%s", path.c_str(),
                          n.usbId.c_str(), it == uncovered.end() ? "" : ": ports says it is not"));
      continue;
    }
    ++otherUsb;
    const std::string key = "Port-" + n.busnum + "-" + n.devpath;
    report.check(it != uncovered.end() && it->second.first == key && it->second.second == n.usbId,
                 "station-rule",
                 Format("kvx-mp ports names %s (%s %s, %s on %s) as not covered by the rule: %s",
                        path.c_str(), n.vendor.c_str(), n.model.c_str(), n.usbId.c_str(),
                        key.c_str(),
                        it == uncovered.end()
                            ? "not named"
                            : (it->second.first + " id " + it->second.second).c_str()));
  }
  report.check(otherUsb >= 1 && uncovered.size() == std::size_t(otherUsb), "station-rule",
               Format("%zu disks named as not covered, %d USB disks that are not gadgets",
                      uncovered.size(), otherUsb));
}

// ------------------------------------------------------------------ produce
bool AsOperator(const Options& o) { return o.phase == "operator" || o.phase.rfind("many", 0) == 0; }
RunAs OperatorOf(const Options& o) { return {o.operatorUid, o.operatorGid, o.stationGid}; }

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n') c = '|';
  return s;
}

struct Job {
  int result = -1;
  std::string colour, text, path, key, failure;
  std::string jobStart, jobEnd;  // ISO times to the second
  double elapsed = 0;
  double deviceSeconds = -1;  // -1: not reported (a real disk's time is not modelled)
};

Job JobOf(const nlohmann::json& j) {
  Job job;
  job.result = j.value("result", -1);
  job.colour = j.value("colour", "");
  job.text = j.value("final_text", "");
  job.path = j.value("device_path", "");
  job.key = j.value("port_key", "");
  job.jobStart = j.value("job_start", "");
  job.jobEnd = j.value("job_end", "");
  job.elapsed = j.value("elapsed_seconds", 0.0);
  job.failure = j.value("failure", "");
  job.deviceSeconds = j.value("device_seconds", -1.0);
  return job;
}

// The jobs of kvx-mp's JSON output, in its order.
std::vector<Job> ParseJobList(const std::string& json) {
  std::vector<Job> out;
  const auto begin = json.find('[');
  if (begin == std::string::npos) return out;
  try {
    // The program's output is stdout and stderr together: after the JSON
    // array come the lines kvx-mp writes on stderr (the batch's yield), so
    // only the first JSON value is read.
    std::istringstream in(json.substr(begin));
    nlohmann::json array;
    in >> array;
    for (const auto& j : array) out.push_back(JobOf(j));
  } catch (const std::exception& e) {
    report.fail("station-produce",
                std::string("kvx-mp produce --json printed no valid JSON: ") + e.what());
  }
  return out;
}

// The jobs of `produce --watch --json`: one JSON object a line, printed as
// each job ends; stderr's lines come between them.
std::vector<Job> ParseJobLines(const std::string& output) {
  std::vector<Job> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    try {
      out.push_back(JobOf(nlohmann::json::parse(line)));
    } catch (const std::exception& e) {
      report.fail("station-watch",
                  std::string("kvx-mp produce --watch --json printed a line that is no JSON "
                              "object: ") + e.what() + ": " + line);
    }
  }
  return out;
}

// One job per device path, as a production started once has.
std::map<std::string, Job> ParseJobs(const std::string& json) {
  std::map<std::string, Job> out;
  for (Job& j : ParseJobList(json)) out[j.path] = std::move(j);
  return out;
}

void CheckProduce(const Options& o, const std::map<int, Gadget>& gadgets) {
  std::map<int, std::size_t> cbwsBefore;
  for (const auto& [d, g] : gadgets) cbwsBefore[d] = CountCbws(LogOf(o, d));
  const auto before = ChecksumOthers(gadgets);
  const RunAs as = OperatorOf(o);
  const Run run = RunProgram({o.kvxMp, "--home", o.home, "produce", "--json"}, 600, {},
                             AsOperator(o) ? &as : nullptr);
  report.check(run.exitCode == 0, "station-produce",
               Format("kvx-mp produce --json%s exit %d after %llu ms",
                      AsOperator(o) ? Format(" as uid %u", unsigned(as.uid)).c_str() : "",
                      run.exitCode, (unsigned long long)(run.endMs - run.startMs)));
  const auto jobs = ParseJobs(run.output());
  if (jobs.empty() || run.exitCode != 0)
    report.note("station-produce", "kvx-mp output: " + OneLine(run.output()));
  {
    const Job* slowest = nullptr;
    double deviceMax = -1;
    for (const auto& [path, j] : jobs) {
      if (!slowest || j.elapsed > slowest->elapsed) slowest = &j;
      deviceMax = std::max(deviceMax, j.deviceSeconds);
    }
    report.note("measure",
                Format("produce of %zu disks: wall %llu ms; slowest job %s %.1f s; modelled "
                       "device time %s",
                       jobs.size(), (unsigned long long)(run.endMs - run.startMs),
                       slowest ? slowest->key.c_str() : "none", slowest ? slowest->elapsed : 0.0,
                       deviceMax < 0 ? "not reported" : Format("%.1f s (slowest)", deviceMax).c_str()));
  }
  if (AsOperator(o)) {
    // What the station wrote in its folder belongs to the operator: the run
    // really had no root.
    struct stat st {};
    const std::string last = o.home + "/last-results.ini";
    const bool written = ::stat(last.c_str(), &st) == 0;
    report.check(written && st.st_uid == as.uid, "station-operator",
                 Format("%s written by uid %d", last.c_str(), written ? int(st.st_uid) : -1));
  }
  for (const auto& [d, g] : gadgets) {
    const auto it = jobs.find("/dev/" + g.node.name);
    const std::size_t cbws = CountCbws(LogOf(o, d)) - cbwsBefore[d];
    if (it == jobs.end()) {
      report.fail("station-produce",
                  Format("simulated disk %d (/dev/%s) has no job", d, g.node.name.c_str()));
      continue;
    }
    const Job& j = it->second;
    report.check(
        j.result == 0 && j.key == g.portKey, "station-produce",
        Format("simulated disk %d on %s: result %d, %s, '%s', %.0f s, %zu commands on the wire", d,
               j.key.c_str(), j.result, j.colour.c_str(), j.text.c_str(), j.elapsed, cbws));
    std::ofstream(o.logDir + "/production-cbws." + std::to_string(d)) << cbws << "\n";
  }
  std::string others;
  for (const auto& [path, job] : jobs) {
    bool ours = false;
    for (const auto& [d, g] : gadgets) ours |= path == "/dev/" + g.node.name;
    if (!ours) others += " " + path;
  }
  report.check(jobs.size() == gadgets.size() && others.empty(), "station-produce",
               Format("%zu jobs for %zu simulated disks; jobs on other disks:%s", jobs.size(),
                      gadgets.size(), others.empty() ? " none" : others.c_str()));
  // The station mounted each volume for its folder copy; it gives it back.
  for (const auto& [d, g] : gadgets) {
    const auto mounts = MountsOf("/dev/" + g.node.name);
    std::string where;
    for (const auto& m : mounts) where += " " + m.string();
    report.check(mounts.empty(), "station-copy",
                 Format("disk %d: nothing of /dev/%s stays mounted after kvx-mp ended:%s", d,
                        g.node.name.c_str(), where.empty() ? " none" : where.c_str()));
  }
  const auto after = ChecksumOthers(gadgets);
  report.check(
      before.size() >= 2 && before == after, "station-bystanders",
      Format("%zu disks that are not ours kept every byte through the production (CRC-32 of the "
             "block devices)",
             before.size()));
}

// ---------------------------------------------------- re-plug, mount, fsck
std::string Tail(const std::string& s, std::size_t n) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under `source` is under `copy` with the same bytes; the first
// difference, or an empty text.
std::string CompareTrees(const fs::path& source, const fs::path& copy, std::size_t* files,
                         std::size_t* bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = it->path().lexically_relative(source);
    const std::string want = ReadAll(it->path()), got = ReadAll(copy / rel);
    if (!fs::exists(copy / rel)) return rel.string() + " is missing";
    if (got != want)
      return rel.string() + Format(" differs (%zu bytes, %zu expected)", got.size(), want.size());
    ++*files;
    *bytes += want.size();
  }
  return ec ? source.string() + ": " + ec.message() : std::string();
}

void CheckProducedVolumes(const Options& o, std::map<int, Gadget>& gadgets) {
  std::atomic<int> changes{0};
  UdevHotplugSource hotplug;
  hotplug.start([&] { ++changes; });
  report.check(hotplug.lastError().empty(), "station-hotplug",
               "the station's hot-plug source listens" +
                   (hotplug.lastError().empty() ? std::string() : ": " + hotplug.lastError()));
  for (auto& [d, g] : gadgets) {
    // What the kernel knows of the disk the production changed behind its back.
    // A blank disk showed no medium when it arrived; for its folder copy the
    // station made the kernel read it again.
    const auto blocks = BlockDevicesOf("/dev/" + g.node.name, MountPaths{});
    // The block device's name as it is now: when the gadget was first seen,
    // the kernel may not have bound its disk driver yet (a loaded machine).
    std::string blockName = g.node.blockName;
    std::error_code ec;
    for (const auto& b : fs::directory_iterator(g.node.scsiDevice / "block", ec))
      blockName = b.path().filename();
    const std::string size = ReadText("/sys/class/block/" + blockName + "/size");
    const std::string seen = Format("disk %d before the re-plug: block devices %zu, %s has %s sectors",
                                    d, blocks.size(), blockName.c_str(), size.c_str());
    // Without root the station cannot make the kernel read the disk again
    // (it wrote its files through the SCSI generic node), so the kernel may
    // still see the blank disk until the re-plug.
    if (AsOperator(o))
      report.note("station-volume", seen);
    else
      report.check(blocks.size() >= 2 && std::atoll(size.c_str()) > 0, "station-volume", seen);
    const int atStart = changes.load();
    const bool unbound = Plug(g, false);
    std::uint64_t goneMs = 0;
    const bool gone = unbound && WaitGone(g.node.name, 10000, &goneMs);
    // The removal events trail the node.
    test::WaitFor([&] { return changes.load() > atStart; });
    const int afterUnplug = changes.load();
    report.check(gone && afterUnplug > atStart, "station-hotplug",
                 Format("disk %d unplugged: /dev/%s gone after %llu ms, %d hot-plug notices", d,
                        g.node.name.c_str(), (unsigned long long)goneMs, afterUnplug - atStart));
    std::uint64_t took = 0;
    const auto again = Plug(g, true) ? WaitForGadget(d, 60000, &took) : std::nullopt;
    test::WaitFor([&] { return changes.load() > afterUnplug; });
    report.check(again.has_value() && changes.load() > afterUnplug, "station-hotplug",
                 Format("disk %d plugged back: %s after %llu ms, %d hot-plug notices", d,
                        again ? ("/dev/" + again->name).c_str() : "no sg node",
                        (unsigned long long)took, changes.load() - afterUnplug));
    if (!again) continue;
    g.node = *again;
  }
  hotplug.stop();

  for (auto& [d, g] : gadgets) {
    const std::string sg = "/dev/" + g.node.name;
    // The block device and its partitions appear a moment after the sg node.
    std::vector<std::string> blocks;
    for (int i = 0; i < 100 && blocks.size() < 2; ++i) {
      blocks = BlockDevicesOf(sg, MountPaths{});
      if (blocks.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string whole = blocks.empty() ? std::string() : blocks.back();
    const std::string sectors =
        whole.empty() ? "" : ReadText("/sys/class/block/" + whole + "/size");
    report.check(!blocks.empty() && std::atoll(sectors.c_str()) > 0, "station-volume",
                 Format(
                     "disk %d after the re-plug: %s, block devices [%s], %s sectors", d, sg.c_str(),
                     [&] {
                       std::string s;
                       for (const auto& b : blocks) s += (s.empty() ? "" : " ") + b;
                       return s;
                     }()
                         .c_str(),
                     sectors.c_str()));
    if (blocks.empty()) continue;
    const std::string volume = "/dev/" + blocks.front();
    if (!o.fsck.empty()) {
      const Run fsck = RunProgram({o.fsck, "-n", "-v", volume}, 60);
      report.check(fsck.exitCode == 0, "station-fsck",
                   Format("fsck.fat -n %s exit %d: %s", volume.c_str(), fsck.exitCode,
                          OneLine(Tail(fsck.output(), 600)).c_str()));
    }
    const std::string mountPoint = o.mountRoot + "/disk" + std::to_string(d);
    ::mkdir(o.mountRoot.c_str(), 0755);
    ::mkdir(mountPoint.c_str(), 0755);
    const bool mounted = ::mount(volume.c_str(), mountPoint.c_str(), "vfat", 0,
                                 "codepage=437,iocharset=iso8859-1,utf8") == 0;
    report.check(mounted, "station-mount",
                 Format("the kernel's vfat driver mounts %s on %s: %s", volume.c_str(),
                        mountPoint.c_str(), mounted ? "yes" : std::strerror(errno)));
    if (!mounted) continue;
    const fs::path found = MountedVolumeOf(sg);
    report.check(found == mountPoint, "station-mount",
                 Format("the station's mount lookup finds the volume of %s at '%s'", sg.c_str(),
                        found.c_str()));
    std::string entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mountPoint, ec))
      entries += " " + e.path().filename().string();
    report.note("station-mount",
                Format("disk %d root:%s", d, entries.empty() ? " (empty)" : entries.c_str()));
    std::size_t files = 0, bytes = 0;
    const std::string difference =
        CompareTrees(o.home + "/Zone0Files", mountPoint, &files, &bytes);
    report.check(difference.empty() && files > 0, "station-copy",
                 Format("the production's folder copy is on the kernel's vfat mount of disk %d: "
                        "%zu files, %zu bytes%s",
                        d, files, bytes,
                        difference.empty() ? ", every one the same" : (": " + difference).c_str()));
    // A file written through the kernel's driver reads back after a remount.
    const std::string probe = mountPoint + "/RIGPROBE.TXT",
                      text = "written by the rig on disk " + std::to_string(d);
    std::ofstream(probe) << text;
    const bool unmounted = ::umount(mountPoint.c_str()) == 0;
    const bool remounted = unmounted && ::mount(volume.c_str(), mountPoint.c_str(), "vfat",
                                                MS_RDONLY, "codepage=437,iocharset=iso8859-1,utf8") == 0;
    const std::string back = remounted ? ReadText(probe) : std::string();
    report.check(back == text, "station-mount",
                 Format("a file written on the mounted volume reads back after a remount: '%s'",
                        back.c_str()));
    if (remounted) ::umount(mountPoint.c_str());
    if (!o.fsck.empty()) {
      const Run fsck = RunProgram({o.fsck, "-n", volume}, 60);
      report.check(
          fsck.exitCode == 0, "station-fsck",
          Format("fsck.fat -n %s after the kernel wrote to it: exit %d: %s", volume.c_str(),
                 fsck.exitCode, OneLine(Tail(fsck.output(), 300)).c_str()));
    }
  }
}

// ------------------------------------------------------- the operator's rights
// Where a node's device sits: under dummy_hcd (a gadget disk), on another USB
// controller, or not on USB at all.
enum class Bus { Gadget, OtherUsb, NotUsb };
Bus BusOf(const fs::path& sysfsClassEntry) {
  std::error_code ec;
  const std::string path = fs::canonical(sysfsClassEntry, ec).string();
  if (path.find("/dummy_hcd.") != std::string::npos) return Bus::Gadget;
  if (path.find("/usb") != std::string::npos) return Bus::OtherUsb;
  return Bus::NotUsb;
}

// The packaged udev rule, applied by udevd: every node of a gadget disk (SCSI
// generic, block device, partitions; a blank controller's ids) is the station
// group's with mode 0660; no node of any other disk is, neither of the disks
// that are not on USB nor of the generic QEMU USB disk (ids the rule does not
// list).
void CheckNodeRights(const Options& o, const char* when) {
  struct Node {
    std::string dev;
    Bus bus;
  };
  const auto nodes = [] {
    std::vector<Node> out;
    for (const char* cls : {"/sys/class/scsi_generic", "/sys/class/block"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(cls, ec)) {
        const std::string name = e.path().filename().string();
        // Loop, RAM and other virtual block devices are not disks of anyone's.
        if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0) continue;
        out.push_back({"/dev/" + name, BusOf(e.path())});
      }
    }
    return out;
  };
  const auto rightsOf = [](const std::string& dev, gid_t* gid, unsigned* mode) {
    struct stat st {};
    if (::stat(dev.c_str(), &st) != 0) return false;
    *gid = st.st_gid;
    *mode = st.st_mode & 07777;
    return true;
  };
  const auto wrong = [&](const Node& n) {
    gid_t gid = 0;
    unsigned mode = 0;
    if (!rightsOf(n.dev, &gid, &mode)) return n.bus == Bus::Gadget;
    if (n.bus == Bus::Gadget) return gid != o.stationGid || mode != 0660;
    return gid == o.stationGid;
  };
  // udevd applies the rule a moment after the kernel made the node.
  test::WaitFor(
      [&] {
        for (const auto& n : nodes())
          if (wrong(n)) return false;
        return true;
      },
      std::chrono::seconds(20));
  int gadgetNodes = 0, otherNodes = 0, otherUsbNodes = 0;
  for (const auto& n : nodes()) {
    gid_t gid = 0;
    unsigned mode = 0;
    const bool there = rightsOf(n.dev, &gid, &mode);
    const std::string rights = there ? Format("group %u, mode %04o", unsigned(gid), mode)
                                     : std::string("no node");
    switch (n.bus) {
      case Bus::Gadget:
        ++gadgetNodes;
        report.check(!wrong(n), "station-rights",
                     Format("%s: gadget disk %s: %s (wanted group %u, 0660)", when, n.dev.c_str(),
                            rights.c_str(), unsigned(o.stationGid)));
        break;
      case Bus::NotUsb:
        ++otherNodes;
        report.check(!wrong(n), "station-rights",
                     Format("%s: %s is not on USB: %s, not the station's group", when,
                            n.dev.c_str(), rights.c_str()));
        break;
      case Bus::OtherUsb:
        // A USB disk, but not one of the station's controllers.
        ++otherUsbNodes;
        report.check(!wrong(n), "station-rights",
                     Format("%s: %s is a USB disk that is not the station's: %s, not the "
                            "station's group",
                            when, n.dev.c_str(), rights.c_str()));
        break;
    }
  }
  report.check(gadgetNodes >= 2 * o.disks && otherNodes >= 2 && otherUsbNodes >= 2,
               "station-rights",
               Format("%s: %d nodes of gadget disks, %d of disks not on USB and %d of other USB "
                      "disks looked at",
                      when, gadgetNodes, otherNodes, otherUsbNodes));
}

// ----------------------------------------------------------- unattended run
// The time of day in the station's ISO stamps ("2026-12-13T05:30:13+0000"):
// seconds since midnight; -1 when the text is not one. The rig's run stays
// far from midnight's turn in practice, and a run across it fails loudly.
long SecondOfDay(const std::string& iso) {
  int h = 0, m = 0, sec = 0;
  const auto t = iso.find('T');
  if (t == std::string::npos || std::sscanf(iso.c_str() + t + 1, "%d:%d:%d", &h, &m, &sec) != 3)
    return -1;
  return h * 3600L + m * 60L + sec;
}
long SecondOfDayNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  return tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
}

// The identity of the last-results file: each job end replaces it.
std::pair<ino_t, std::string> LastResultsOf(const Options& o) {
  const std::string path = o.home + "/last-results.ini";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, {}};
  return {st.st_ino, ReadAll(path)};
}

// kvx-mp produce --watch --json as the operator, on a thread of its own from
// its start until Ctrl+C ends it.
class WatchRun {
 public:
  WatchRun(const Options& o, int limitS, std::function<void(const Line&)> onLine = {})
      : as_(OperatorOf(o)), thread_([this, &o, limitS, onLine = std::move(onLine)] {
          run_ = RunProgram({o.kvxMp, "--home", o.home, "produce", "--watch", "--json"}, limitS,
                            onLine, &as_, &pid_);
        }) {
    test::WaitFor([&] { return pid_.load() != 0; });
  }
  ~WatchRun() { stop(); }
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // Ctrl+C and the end of the run; `part` checks that it ended with exit 0.
  // The run's output.
  std::string endWithCtrlC(const char* part) {
    stop();
    report.check(run_.exitCode == 0, part,
                 Format("kvx-mp produce --watch ended on Ctrl+C with exit %d", run_.exitCode));
    return run_.output();
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    if (const pid_t running = pid_.load(); running != 0) ::kill(running, SIGINT);
    thread_.join();
  }

  const RunAs as_;
  std::atomic<pid_t> pid_{0};
  Run run_;
  std::thread thread_;  // last: it starts once the members it uses are made
};

// kvx-mp produce --watch as the operator: the disks arrive one after another
// and each is produced once; a disk plugged again into its socket is produced
// again, the disks left in place are not; Ctrl+C ends with the yield.
void CheckWatch(const Options& o, std::map<int, Gadget>& gadgets) {
  for (auto& [d, g] : gadgets) {
    std::uint64_t goneMs = 0;
    report.check(Plug(g, false) && WaitGone(g.node.name, 10000, &goneMs), "station-watch",
                 Format("disk %d unplugged before the unattended run", d));
  }
  WatchRun watch(o, 600);
  // A job's end rewrites last-results.ini (a new file each time).
  const auto waitForJobEnd = [&](const std::pair<ino_t, std::string>& before,
                                 const std::string& key) {
    return test::WaitFor(
        [&] {
          const auto now = LastResultsOf(o);
          return now.first != before.first && now.second.find(key + "=") != std::string::npos;
        },
        std::chrono::seconds(120));
  };
  for (auto& [d, g] : gadgets) {
    const auto before = LastResultsOf(o);
    std::uint64_t took = 0;
    const auto node = Plug(g, true) ? WaitForGadget(d, 60000, &took) : std::nullopt;
    if (node) g.node = *node;
    report.check(node && waitForJobEnd(before, g.portKey), "station-watch",
                 Format("disk %d plugged into %s: produced without a start", d, g.portKey.c_str()));
  }
  // A new disk in the first socket: the same gadget unplugged and plugged.
  Gadget& first = gadgets.begin()->second;
  const long replugAt = SecondOfDayNow();
  const auto before = LastResultsOf(o);
  std::uint64_t took = 0;
  const bool out = Plug(first, false) && WaitGone(first.node.name, 10000, &took);
  const auto again = out && Plug(first, true) ? WaitForGadget(gadgets.begin()->first, 60000, &took)
                                              : std::nullopt;
  if (again) first.node = *again;
  report.check(again && waitForJobEnd(before, first.portKey), "station-watch",
               Format("a new disk in %s after its disk finished: produced again",
                      first.portKey.c_str()));

  const std::string output = watch.endWithCtrlC("station-watch");
  const std::string yield = Format("Yield: started %zu, passed %zu, failed 0",
                                   gadgets.size() + 1, gadgets.size() + 1);
  report.check(output.find(yield) != std::string::npos, "station-watch",
               Format("%zu disks and one re-plug give '%s': %s", gadgets.size(), yield.c_str(),
                      OneLine(Tail(output, 300)).c_str()));
  // One JSON object per job, one a line: the re-plugged socket ran two, the
  // others one each; the re-plugged socket's second job began after the
  // re-plug and every other job ended before it.
  const auto jobs = ParseJobLines(output);
  for (const auto& [d, g] : gadgets) {
    const bool replugged = &g == &first;
    std::vector<const Job*> mine;
    for (const Job& j : jobs)
      if (j.key == g.portKey) mine.push_back(&j);
    std::string list;
    bool ok = mine.size() == (replugged ? 2u : 1u);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Job& j = *mine[i];
      const bool after = replugged && i == 1;
      ok = ok && j.result == 0 &&
           (after ? SecondOfDay(j.jobStart) >= replugAt
                  : SecondOfDay(j.jobEnd) >= 0 && SecondOfDay(j.jobEnd) <= replugAt);
      list += Format(" [result %d, %s .. %s]", j.result, j.jobStart.c_str(), j.jobEnd.c_str());
    }
    report.check(ok, "station-watch",
                 Format("disk %d on %s: %zu job(s)%s (re-plug at second %ld of the day)", d,
                        g.portKey.c_str(), mine.size(), list.c_str(), replugAt));
  }
}

// ------------------------------------------------------------------ faults
// "[red] Port-2   Port-3-1   <text>": the colour and port key of a progress line.
bool ProgressLine(const std::string& text, std::string* colour, std::string* key) {
  if (text.size() < 3 || text[0] != '[') return false;
  const auto close = text.find(']');
  const auto w = Words(text.substr(close + 1));
  if (close == std::string::npos || w.size() < 2) return false;
  *colour = text.substr(1, close - 1);
  *key = w[1];
  return true;
}

// Wakes a waiter when a file another process writes changes (inotify on
// the file, or on its folder while it does not exist yet).
class FileChanges {
 public:
  explicit FileChanges(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0) return;
    if (::inotify_add_watch(fd_, path.c_str(), IN_MODIFY) < 0) {
      const std::string folder = path.substr(0, path.rfind('/'));
      ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CREATE);
    }
  }
  ~FileChanges() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileChanges(const FileChanges&) = delete;
  FileChanges& operator=(const FileChanges&) = delete;
  // Until the next change or `atMost`, whichever is first; the changes seen
  // are consumed.
  void wait(std::chrono::milliseconds atMost) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(atMost.count())) <= 0) return;
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

 private:
  int fd_;
};

// Unbinds a gadget once its wire log shows `o.unplugAfter` commands: a disk
// pulled in the middle of its job. The watcher wakes at each write of the
// log and stops at finish() or with the object.
class MidJobUnplug {
 public:
  MidJobUnplug(const Options& o, Gadget victim)
      : log_(LogOf(o, o.unplugDisk)), changes_(log_), thread_([this, &o, victim] {
          std::size_t n = 0;
          const bool reached = test::WaitFor(
              [&] {
                n = CountCbws(log_);
                return finished_.load() || n >= o.unplugAfter;
              },
              kLongestProduction, [this] { changes_.wait(kFinishLatency); });
          if (!reached || finished_.load()) return;
          cbwsAtUnplug = n;
          unplugAt = NowMs();
          Plug(victim, false);
        }) {}
  ~MidJobUnplug() { finish(); }
  void finish() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<std::uint64_t> unplugAt{0};     // when it was unbound, 0 before
  std::atomic<std::size_t> cbwsAtUnplug{0};  // its commands on the wire then

 private:
  // The bound of the wait: the longest production a check runs.
  static constexpr std::chrono::minutes kLongestProduction{20};
  // How long finish() may wait for a watcher between two writes of the log.
  static constexpr std::chrono::milliseconds kFinishLatency{1000};

  const std::string log_;
  const FileChanges changes_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: it starts once the members it uses are made
};

void CheckFaults(const Options& o, std::map<int, Gadget>& gadgets) {
  if (!gadgets.count(o.unplugDisk) || !gadgets.count(o.hangDisk)) {
    report.fail("station-faults", "the unplug and the silent disk must both be there");
    return;
  }
  MidJobUnplug unplugger(o, gadgets.at(o.unplugDisk));
  std::map<std::string, std::uint64_t> firstRed;  // port key -> when its bar turned red
  const Run run = RunProgram({o.kvxMp, "--home", o.home, "produce"}, 600, [&](const Line& l) {
    std::string colour, key;
    if (ProgressLine(l.text, &colour, &key) && colour == "red" && !firstRed.count(key))
      firstRed[key] = l.ms;
  });
  unplugger.finish();
  for (const auto& l : run.lines)
    report.note("station-faults",
                Format("+%llu ms ", (unsigned long long)(l.ms - run.startMs)) + l.text);
  report.check(run.exitCode == 1, "station-faults",
               Format("kvx-mp produce ended after %llu ms with exit %d (1: a job failed)",
                      (unsigned long long)(run.endMs - run.startMs), run.exitCode));

  // Final lines: "Port-<slot>  <key>  <device path>  <colour>  <text>".
  std::map<std::string, std::string> colourOf, textOf;
  for (const auto& l : run.lines) {
    const auto w = Words(l.text);
    if (w.size() >= 4 && w[0].rfind("Port-", 0) == 0 && w[2].rfind("/dev/", 0) == 0) {
      colourOf[w[1]] = w[3];
      textOf[w[1]] = l.text;
    }
  }
  for (const auto& [d, g] : gadgets) {
    const std::string colour = colourOf.count(g.portKey) ? colourOf[g.portKey] : "missing";
    if (d == o.unplugDisk) {
      const std::uint64_t at = unplugger.unplugAt.load();
      const bool red = firstRed.count(g.portKey) && at != 0;
      const std::uint64_t after = red ? firstRed[g.portKey] - at : 0;
      report.check(
          at != 0, "station-unplug",
          Format("disk %d unbound in the middle of its production, with %zu commands on its wire "
                 "(threshold %llu)",
                 d, unplugger.cbwsAtUnplug.load(), (unsigned long long)o.unplugAfter));
      report.check(red && colour == "red" && firstRed[g.portKey] >= at && after <= 10000,
                   "station-unplug",
                   Format("its port %s turned red %llu ms after the unplug and ends %s: %s",
                          g.portKey.c_str(), (unsigned long long)after, colour.c_str(),
                          textOf[g.portKey].c_str()));
    } else if (d == o.hangDisk) {
      // The gadget logs "silent" when the simulator keeps a command unanswered.
      std::uint64_t silentAt = 0;
      for (const auto& e : ReadLog(LogOf(o, d)))
        if (silentAt == 0 && e.text.find(" silent ") != std::string::npos) silentAt = e.ms;
      const bool red = firstRed.count(g.portKey) && silentAt != 0;
      const std::uint64_t after = red ? firstRed[g.portKey] - silentAt : 0;
      report.check(
          red && colour == "red" && after + 500 >= std::uint64_t(o.hangTimeoutS) * 1000 &&
              after <= std::uint64_t(o.hangTimeoutS) * 1000 + 15000,
          "station-timeout",
          Format("disk %d: opcode %02x never answered; its port %s turned red %llu ms later (SG_IO "
                 "timeout %d s) and ends %s: %s",
                 d, o.hangOpcode, g.portKey.c_str(), (unsigned long long)after, o.hangTimeoutS,
                 colour.c_str(), textOf[g.portKey].c_str()));
    } else {
      report.check(colour == "blue" && !firstRed.count(g.portKey), "station-faults",
                   Format("disk %d on %s finished its production while the others failed: %s", d,
                          g.portKey.c_str(), textOf[g.portKey].c_str()));
    }
  }
}

// ------------------------------------------------------------- many disks
// Every gadget unbound at once and bound again (a power cycle of the whole
// line); each produced volume then passes fsck.fat, mounts with the kernel's
// vfat driver and holds the production's folder copy.
void CheckReplugAll(const Options& o, std::map<int, Gadget>& gadgets) {
  for (auto& [d, g] : gadgets) report.check(Plug(g, false), "many-replug", Format("disk %d unbound", d));
  for (auto& [d, g] : gadgets) {
    std::uint64_t goneMs = 0;
    report.check(WaitGone(g.node.name, 20000, &goneMs), "many-replug",
                 Format("disk %d: /dev/%s gone", d, g.node.name.c_str()));
  }
  const std::uint64_t plugAt = NowMs();
  for (auto& [d, g] : gadgets) report.check(Plug(g, true), "many-replug", Format("disk %d bound", d));
  std::uint64_t lastMs = 0;
  for (auto& [d, g] : gadgets) {
    const auto again = WaitForGadget(d, 120000);
    report.check(again.has_value(), "many-replug",
                 Format("disk %d plugged back: %s", d, again ? ("/dev/" + again->name).c_str() : "no sg node"));
    if (!again) continue;
    g.node = *again;
    lastMs = NowMs() - plugAt;
  }
  report.note("measure", Format("%zu gadgets bound at once: every sg node back after %llu ms",
                                gadgets.size(), (unsigned long long)lastMs));
  for (auto& [d, g] : gadgets) {
    const std::string sg = "/dev/" + g.node.name;
    std::vector<std::string> blocks;
    test::WaitFor(
        [&] {
          blocks = BlockDevicesOf(sg, MountPaths{});
          return blocks.size() >= 2;
        },
        std::chrono::seconds(60));
    report.check(blocks.size() >= 2, "many-volume",
                 Format("disk %d after the re-plug: %s has %zu block devices (disk and partition)",
                        d, sg.c_str(), blocks.size()));
    if (blocks.size() < 2) continue;
    const std::string volume = "/dev/" + blocks.front();
    const Run fsck = RunProgram({o.fsck, "-n", volume}, 120);
    report.check(fsck.exitCode == 0, "many-fsck",
                 Format("disk %d: fsck.fat -n %s exit %d: %s", d, volume.c_str(), fsck.exitCode,
                        OneLine(Tail(fsck.output(), 300)).c_str()));
    const std::string mountPoint = o.mountRoot + "/disk" + std::to_string(d);
    std::error_code made;
    fs::create_directories(mountPoint, made);
    const bool mounted = ::mount(volume.c_str(), mountPoint.c_str(), "vfat", MS_RDONLY,
                                 "codepage=437,iocharset=iso8859-1,utf8") == 0;
    std::size_t files = 0, bytes = 0;
    const std::string difference =
        mounted ? CompareTrees(o.home + "/Zone0Files", mountPoint, &files, &bytes)
                : std::string("mount: ") + std::strerror(errno);
    if (mounted) ::umount(mountPoint.c_str());
    report.check(difference.empty() && files > 0, "many-copy",
                 Format("disk %d: the folder copy on %s: %zu files, %zu bytes%s", d, volume.c_str(),
                        files, bytes,
                        difference.empty() ? ", every one the same" : (": " + difference).c_str()));
  }
}

// One production of every disk while one of them is unbound half-way through
// its job: that port ends red naming the removal, every other one blue with
// result 0.
void CheckManyUnplug(const Options& o, std::map<int, Gadget>& gadgets) {
  if (!gadgets.count(o.unplugDisk)) {
    report.fail("many-unplug", Format("disk %d to unplug is not there", o.unplugDisk));
    return;
  }
  MidJobUnplug unplugger(o, gadgets.at(o.unplugDisk));
  const RunAs as = OperatorOf(o);
  const Run run =
      RunProgram({o.kvxMp, "--home", o.home, "produce", "--json"}, 1200, {}, &as);
  unplugger.finish();
  report.check(run.exitCode == 1, "many-unplug",
               Format("kvx-mp produce --json with disk %d pulled ended after %llu ms with exit %d "
                      "(1: a job failed)",
                      o.unplugDisk, (unsigned long long)(run.endMs - run.startMs), run.exitCode));
  report.check(unplugger.unplugAt.load() != 0, "many-unplug",
               Format("disk %d unbound in the middle of its job, with %zu commands on its wire "
                      "(threshold %llu)",
                      o.unplugDisk, unplugger.cbwsAtUnplug.load(), (unsigned long long)o.unplugAfter));
  std::map<std::string, Job> jobs;
  for (Job& j : ParseJobList(run.output())) jobs[j.key] = std::move(j);
  if (jobs.size() != gadgets.size())
    report.note("many-unplug", "kvx-mp output: " + OneLine(Tail(run.output(), 2000)));
  report.check(jobs.size() == gadgets.size(), "many-unplug",
               Format("%zu jobs for %zu disks", jobs.size(), gadgets.size()));
  int blue = 0;
  for (const auto& [d, g] : gadgets) {
    const auto it = jobs.find(g.portKey);
    if (it == jobs.end()) {
      report.fail("many-unplug", Format("disk %d on %s has no job", d, g.portKey.c_str()));
      continue;
    }
    const Job& j = it->second;
    if (d == o.unplugDisk) {
      report.check(j.result != 0 && j.colour == "red" &&
                       j.failure.find("disk removed") != std::string::npos,
                   "many-unplug",
                   Format("pulled disk %d on %s: result %d, %s, failure '%s', '%s'", d,
                          g.portKey.c_str(), j.result, j.colour.c_str(), j.failure.c_str(),
                          j.text.c_str()));
    } else {
      const bool ok = j.result == 0 && j.colour == "blue";
      blue += ok;
      if (!ok)
        report.fail("many-unplug", Format("disk %d on %s beside the pulled one: result %d, %s, "
                                          "failure '%s'",
                                          d, g.portKey.c_str(), j.result, j.colour.c_str(),
                                          j.failure.c_str()));
    }
  }
  report.check(blue == int(gadgets.size()) - 1, "many-unplug",
               Format("%d of the %zu other disks ended blue with result 0", blue,
                      gadgets.size() - 1));
}

// kvx-mp produce --watch as the operator while the disks arrive in waves of
// `waveSize`: each disk is produced once, without a start.
void CheckWaves(const Options& o, std::map<int, Gadget>& gadgets) {
  for (auto& [d, g] : gadgets) {
    if (ReadText(g.configDir + "/UDC").empty()) continue;  // unbound already
    std::uint64_t goneMs = 0;
    report.check(Plug(g, false) && WaitGone(g.node.name, 20000, &goneMs), "many-watch",
                 Format("disk %d unplugged before the unattended run", d));
  }
  std::mutex lock;
  std::condition_variable jobLine;    // told of every job line kvx-mp prints
  std::map<std::string, int> jobsOf;  // port key -> JSON job lines seen
  const auto onLine = [&](const Line& l) {
    if (l.text.empty() || l.text[0] != '{') return;
    try {
      const auto j = nlohmann::json::parse(l.text);
      std::lock_guard<std::mutex> g(lock);
      ++jobsOf[j.value("port_key", "")];
    } catch (const std::exception&) {
      // ParseJobLines reports it after the run.
    }
    jobLine.notify_all();
  };
  WatchRun watch(o, 1500, onLine);
  std::vector<int> order;
  for (const auto& [d, g] : gadgets) order.push_back(d);
  for (std::size_t first = 0; first < order.size(); first += std::size_t(o.waveSize)) {
    const std::size_t end = std::min(order.size(), first + std::size_t(o.waveSize));
    const std::uint64_t plugAt = NowMs();
    for (std::size_t i = first; i < end; ++i) Plug(gadgets.at(order[i]), true);
    std::vector<std::string> keys;
    for (std::size_t i = first; i < end; ++i) {
      Gadget& g = gadgets.at(order[i]);
      if (const auto node = WaitForGadget(order[i], 120000)) g.node = *node;
      keys.push_back(g.portKey);
    }
    const bool done = test::WaitFor(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          for (const auto& k : keys)
            if (jobsOf[k] < 1) return false;
          return true;
        },
        std::chrono::seconds(600),
        [&] {
          // Until the next job line; the bound only covers a line that came
          // between the look and this wait.
          std::unique_lock<std::mutex> g(lock);
          jobLine.wait_for(g, std::chrono::seconds(1));
        });
    const std::uint64_t tookMs = NowMs() - plugAt;
    report.check(done, "many-watch",
                 Format("wave of disks %d..%d plugged: every one produced without a start, %llu ms "
                        "from the plug to the last job's end",
                        order[first], order[end - 1], (unsigned long long)tookMs));
    report.note("measure", Format("produce --watch, wave of %zu disks: %llu ms from the plug to "
                                  "the last job's end",
                                  end - first, (unsigned long long)tookMs));
  }
  const std::string output = watch.endWithCtrlC("many-watch");
  const std::string yield =
      Format("Yield: started %zu, passed %zu, failed 0", gadgets.size(), gadgets.size());
  report.check(output.find(yield) != std::string::npos, "many-watch",
               Format("%zu disks in waves of %d give '%s': %s", gadgets.size(), o.waveSize,
                      yield.c_str(), OneLine(Tail(output, 300)).c_str()));
  const auto jobs = ParseJobLines(output);
  int once = 0;
  for (const auto& [d, g] : gadgets) {
    int mine = 0, passed = 0;
    for (const Job& j : jobs)
      if (j.key == g.portKey) ++mine, passed += j.result == 0;
    once += mine == 1 && passed == 1;
    if (mine != 1 || passed != 1)
      report.fail("many-watch", Format("disk %d on %s: %d jobs, %d with result 0", d,
                                       g.portKey.c_str(), mine, passed));
  }
  report.check(once == int(gadgets.size()), "many-watch",
               Format("%d of %zu disks produced exactly once, with result 0", once, gadgets.size()));
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--phase")
      o->phase = v;
    else if (a == "--disks")
      o->disks = std::atoi(v.c_str());
    else if (a == "--kvx-mp")
      o->kvxMp = v;
    else if (a == "--home")
      o->home = v;
    else if (a == "--log-dir")
      o->logDir = v;
    else if (a == "--ready")
      o->readyFile = v;
    else if (a == "--mount-root")
      o->mountRoot = v;
    else if (a == "--fsck")
      o->fsck = v;
    else if (a == "--unplug-disk")
      o->unplugDisk = std::atoi(v.c_str());
    else if (a == "--hang-disk")
      o->hangDisk = std::atoi(v.c_str());
    else if (a == "--hang-opcode")
      o->hangOpcode = std::uint8_t(std::strtoul(v.c_str(), nullptr, 16));
    else if (a == "--hang-timeout")
      o->hangTimeoutS = std::atoi(v.c_str());
    else if (a == "--unplug-after")
      o->unplugAfter = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--waves")
      o->waveSize = std::atoi(v.c_str());
    else if (a == "--as-user") {
      // UID:GID:STATION_GID
      unsigned u = 0, g = 0, sg = 0;
      if (std::sscanf(v.c_str(), "%u:%u:%u", &u, &g, &sg) != 3) return false;
      o->operatorUid = u, o->operatorGid = g, o->stationGid = sg;
    }
    else
      return false;
  }
  if (o->disks < 1 || o->kvxMp.empty() || o->home.empty() || o->logDir.empty() ||
      o->readyFile.empty())
    return false;
  if (o->phase == "healthy") return !o->mountRoot.empty();
  if (o->phase == "operator")
    return !o->mountRoot.empty() && o->operatorUid != 0 && o->stationGid != 0;
  if (o->phase == "many")
    return !o->mountRoot.empty() && !o->fsck.empty() && o->operatorUid != 0 &&
           o->stationGid != 0;
  if (o->phase == "many-faults")
    return o->operatorUid != 0 && o->stationGid != 0 && o->unplugDisk >= 0 &&
           o->unplugAfter > 0 && o->waveSize >= 0;
  return o->phase == "faults" && o->unplugDisk >= 0 && o->hangDisk >= 0 &&
         o->unplugDisk != o->hangDisk && o->hangTimeoutS > 0 && o->unplugAfter > 0;
}

}  // namespace

int RunStationChecks(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::puts("RIG FAIL station-setup: bad arguments (see station_checks.h)");
    std::puts("RIG END station pass=0 fail=1");
    return 2;
  }
  const std::uint64_t t0 = NowMs();
  auto gadgets = FindGadgets(o, "station-enumerate");
  if (o.phase == "healthy") {
    CheckPorts(o, gadgets);
    CheckProduce(o, gadgets);
    CheckProducedVolumes(o, gadgets);
  } else if (o.phase == "operator") {
    CheckNodeRights(o, "blank");
    CheckProduce(o, gadgets);
    CheckProducedVolumes(o, gadgets);
    CheckNodeRights(o, "produced");
    CheckWatch(o, gadgets);
  } else if (o.phase == "many") {
    CheckPorts(o, gadgets);
    CheckNodeRights(o, "blank");
    CheckProduce(o, gadgets);
    CheckReplugAll(o, gadgets);
  } else if (o.phase == "many-faults") {
    CheckManyUnplug(o, gadgets);
    if (o.waveSize > 0) CheckWaves(o, gadgets);
  } else {
    CheckFaults(o, gadgets);
  }
  report.note("time", Format("station-%s checks took %llu ms", o.phase.c_str(),
                             (unsigned long long)(NowMs() - t0)));
  std::printf("RIG END station-%s pass=%d fail=%d\n", o.phase.c_str(), report.passed,
              report.failed);
  return report.failed == 0 ? 0 : 1;
}

}  // namespace kvx::rig

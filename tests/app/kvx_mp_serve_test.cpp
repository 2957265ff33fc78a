// The line's view with real processes: stations on one PostgreSQL database
// beat into it while they produce, `kvx-mp serve` shows them, and each
// station serves its metrics for Prometheus. Each test starts a database
// server of its own (tests/support/postgres_server.h).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "engine/report/yield_report.h"
#include "support/postgres_server.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::KvxMp;
using test::Outcome;
using test::TempDir;

// Sixteen small disks; disk 3 fails every job from its 30th command on
// (identified, then refused in the middle of its job), the others pass.
std::string Profile(double latencyScale) {
  json disks = json::array();
  for (int i = 0; i < 16; ++i) {
    json d{{"blocksPerChip", 256}, {"pagesPerBlock", 32}, {"sectorsPerPage", 4}};
    if (i == 3)
      d["faults"] = {{"senses", {{{"opcode", "0xD5"}, {"key", 3}, {"asc", "0x0C"}, {"nth", 30}, {"count", 0}}}}};
    disks.push_back(d);
  }
  return json{{"seed", 5},
              {"latency", {{"scale", latencyScale}, {"commandUs", 100}, {"programPageUs", 40}, {"eraseBlockUs", 200}}},
              {"disks", disks}}
      .dump();
}

// One process of kvx-mp with its own output files.
struct Proc {
  TempDir scratch;
  KvxMp mp{scratch.path()};
  pid_t pid = -1;
  std::string err() const { return test::ReadBytes(scratch / "stderr"); }
  // The address the process said it listens on ("... http://ADDR/...").
  std::string address() const {
    std::string found;
    test::WaitFor(
        [&] {
          std::smatch m;
          const std::string e = err();
          if (std::regex_search(e, m, std::regex("http://([0-9.]+:[0-9]+)/"))) found = m[1];
          return !found.empty() || ::waitpid(pid, nullptr, WNOHANG) == pid;
        },
        60s);
    return found;
  }
};

// A station folder: the profile, the heartbeat each second.
struct Folder {
  TempDir home;
  std::string name;
  std::vector<std::string> args(const std::string& url, std::vector<std::string> more) const {
    std::vector<std::string> a{"--home", home.path().string(), "--sim-profile",
                               (home / "disks.json").string(), "--db", url, "--station", name};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

void MakeFolder(Folder& s, const std::string& name, double latency = 0.0) {
  s.name = name;
  test::WriteBytes(s.home / "disks.json", Profile(latency));
  test::WriteBytes(s.home / "kvx-station.ini", "[Database]\nHeartbeatSeconds=1\n");
}

struct Reply {
  int status = -1;
  std::string body;
};

Reply Get(const std::string& address, const std::string& path) {
  const auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(20, 0);
  const auto r = client.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

json GetJson(const std::string& address, const std::string& path) {
  const Reply r = Get(address, path);
  return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

std::string StateOf(const json& stations, const std::string& name) {
  if (!stations.is_array()) return "<no answer>";
  for (const json& s : stations)
    if (s["station"] == name) return s["state"];
  return "<absent>";
}

// "all" line of a report: total jobs and passed.
std::pair<long, long> ReportTotals(const std::string& report) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\\nall +([0-9]+) +([0-9]+)"))) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

// The report's failures by stage.
std::map<std::string, long> ReportStages(const std::string& report) {
  std::map<std::string, long> stages;
  const auto at = report.find("\nstage ");
  if (at == std::string::npos) return stages;
  std::istringstream in(report.substr(report.find('\n', at + 1) + 1));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string stage;
    long jobs = 0;
    if (l >> stage >> jobs) stages[stage] = jobs;
  }
  return stages;
}

// The port key of the job of a `produce --json` run that failed.
std::string FailedSocket(const Outcome& r) {
  const json jobs = json::parse(r.out, nullptr, false);
  if (!jobs.is_array()) return "<no json>";
  for (const json& j : jobs)
    if (j["result"] != 0) return j["port_key"];
  return "<none failed>";
}

TEST(KvxMpServe, StationsUpStaleGoneSuspectSocketAndTheReportsCounts) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  const std::string url = server.url();

  // A station that ran three batches: disk 3's socket failed each time.
  Folder batches;
  MakeFolder(batches, "batches");
  std::string socket;
  for (int run = 0; run < 3; ++run) {
    Proc p;
    const Outcome r = p.mp.run(batches.args(url, {"produce", "--json"}));
    ASSERT_EQ(r.status, 1) << r.err;  // one disk failed
    const std::string failed = FailedSocket(r);
    if (run > 0) {
      ASSERT_EQ(failed, socket);
    }
    socket = failed;
  }

  // Three unattended stations.
  Folder steady, killed, stopped;
  MakeFolder(steady, "steady");
  MakeFolder(killed, "killed");
  MakeFolder(stopped, "stopped");
  Proc ps, pk, pt;
  ps.pid = ps.mp.spawn(steady.args(url, {"produce", "--watch", "--json"}));
  pk.pid = pk.mp.spawn(killed.args(url, {"produce", "--watch", "--json"}));
  pt.pid = pt.mp.spawn(stopped.args(url, {"produce", "--watch", "--json"}));

  Proc serve;
  serve.pid = serve.mp.spawn({"--db", url, "serve", "--listen", "127.0.0.1:0", "--up-seconds", "3",
                              "--gone-seconds", "8"});
  const std::string at = serve.address();
  ASSERT_FALSE(at.empty()) << serve.err();

  // All three are up, with their ports, once their jobs have ended.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const json st = GetJson(at, "/api/stations");
        if (!st.is_array()) return false;
        int ready = 0;
        for (const json& s : st)
          ready += s["state"] == "up" && s["ports_attached"] == 16 && s["jobs_running"] == 0 &&
                   s["station"] != "batches";
        const json y = GetJson(at, "/api/yield");
        return ready == 3 && y.is_object() && y["line"]["jobs"] == 3 * 16 + 3 * 16;
      },
      120s))
      << GetJson(at, "/api/line").dump(1);
  EXPECT_EQ(StateOf(GetJson(at, "/api/stations"), "batches"), "gone");  // ended cleanly

  ::kill(pk.pid, SIGKILL);
  ::kill(pt.pid, SIGINT);
  // A run with a failed job ends with 1 (disk 3 fails on every station).
  EXPECT_EQ(pt.mp.waitAtMost(pt.pid, 60s).status, 1);
  EXPECT_EQ(pk.mp.waitAtMost(pk.pid, 60s).status, 128 + SIGKILL);
  // The clean stop is gone at once; the killed station stale while its
  // last beat is young, then gone.
  // (Readings are shared for a second: the first one that is not "up".)
  std::string state;
  EXPECT_TRUE(test::WaitFor(
      [&] { return (state = StateOf(GetJson(at, "/api/stations"), "stopped")) != "up"; }, 30s));
  EXPECT_EQ(state, "gone");
  EXPECT_TRUE(test::WaitFor([&] { return StateOf(GetJson(at, "/api/stations"), "killed") == "stale"; }, 30s));
  EXPECT_TRUE(test::WaitFor([&] { return StateOf(GetJson(at, "/api/stations"), "killed") == "gone"; }, 30s));
  EXPECT_EQ(StateOf(GetJson(at, "/api/stations"), "steady"), "up");

  // Exactly the socket that failed every job is suspect, with its reasons.
  const json sockets = GetJson(at, "/api/sockets");
  ASSERT_TRUE(sockets.is_object()) << sockets;
  ASSERT_EQ(sockets["suspect"].size(), 1u) << sockets.dump(1);
  EXPECT_EQ(sockets["suspect"][0]["station"], "batches");
  EXPECT_EQ(sockets["suspect"][0]["port_key"], socket);
  EXPECT_EQ(sockets["suspect"][0]["failures"], 3);
  EXPECT_EQ(sockets["suspect"][0]["recent_reasons"].size(), 3u);

  // The counts equal kvx-mp report's, per station and by stage.
  const json yield = GetJson(at, "/api/yield");
  const std::string today = yield["day"];
  Proc rp;
  for (const json& y : yield["stations"]) {
    const Outcome r = rp.mp.run({"--db", url, "report", "--since", today, "--station", y["station"]});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [jobs, passed] = ReportTotals(r.out);
    EXPECT_EQ(y["jobs"], jobs) << y["station"] << "\n" << r.out;
    EXPECT_EQ(y["passed"], passed) << y["station"];
  }
  const Outcome whole = rp.mp.run({"--db", url, "report", "--since", today});
  EXPECT_EQ(yield["line"]["jobs"], ReportTotals(whole.out).first);
  EXPECT_EQ(yield["line"]["passed"], ReportTotals(whole.out).second);
  std::map<std::string, long> stages;
  const json failures = GetJson(at, "/api/failures");
  for (const json& s : failures["line"]) stages[s["stage"]] = s["count"];
  EXPECT_EQ(stages, ReportStages(whole.out)) << whole.out;
  EXPECT_FALSE(stages.empty());

  // Bad requests get a 4xx and the server goes on.
  const std::pair<std::string, int> bad[] = {
      {"/nothing-here", 404},
      {"/api/line?hours=abc", 400},
      {"/api/line?hours=0", 400},
      {"/api/line?hours=99999999999999999999", 400},
      {"/?station=x", 400},
      {"/?hours=1&hours=2", 400},
      {"/?" + std::string(20000, 'a'), 414},
      {"/%", 404},
  };
  for (const auto& [path, status] : bad) EXPECT_EQ(Get(at, path).status, status) << path.substr(0, 40);
  EXPECT_EQ(Get(at, "/").status, 200);
  EXPECT_EQ(Get(at, "/api/line?hours=48").status, 200);

  ::kill(ps.pid, SIGINT);
  EXPECT_EQ(ps.mp.waitAtMost(ps.pid, 60s).status, 1);
  ::kill(serve.pid, SIGINT);
  EXPECT_EQ(serve.mp.waitAtMost(serve.pid, 30s).status, 0) << serve.err();
}

TEST(KvxMpServe, NoDatabaseSchemaIsSaidAndTheServerDoesNotStart) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  Proc p;
  const Outcome r = p.mp.run({"--db", server.url(), "serve", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("holds no station tables"), std::string::npos) << r.err;
}

// A heartbeat period the station cannot use is said by kvx-mp while it runs
// (the heartbeat starts after start-up's warnings were printed).
TEST(KvxMpServe, AnUnusableHeartbeatPeriodIsSaidWhileTheStationRuns) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  for (const char* period : {"abc", "0", "301", "5s"}) {
    SCOPED_TRACE(period);
    Folder s;
    MakeFolder(s, std::string("beat-") + period);
    test::WriteBytes(s.home / "kvx-station.ini",
                     std::string("[Database]\nHeartbeatSeconds=") + period + "\n");
    Proc p;
    const Outcome r = p.mp.run(s.args(server.url(), {"produce"}));
    EXPECT_EQ(r.status, 1) << r.err;  // disk 3 fails, as in every run of this profile
    EXPECT_NE(r.err.find(std::string("HeartbeatSeconds=") + period +
                         " is not a number of seconds (1..300); the station beats every 5"),
              std::string::npos)
        << r.err;
  }
}

// Chromium from Debian; without it the test fails, unless KVX_NO_BROWSER=1.
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// Runs a shell command; its exit status and output.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(KvxMpServe, HeadlessChromiumShowsTheLineWithHostileNamesAsText) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    const char* skip = std::getenv("KVX_NO_BROWSER");
    if (skip && std::string(skip) == "1") GTEST_SKIP() << "no chromium";
    FAIL() << "chromium not found; install Debian's chromium (scripts/install-deps.sh --test) or "
              "set KVX_NO_BROWSER=1 to skip";
  }
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  const std::string url = server.url();
  const std::string hostile = "<script>alert(1)</script>";
  Folder bad, steady;
  MakeFolder(bad, hostile);
  MakeFolder(steady, "line-2-left");
  for (int run = 0; run < 3; ++run) {
    Proc p;
    ASSERT_EQ(p.mp.run(bad.args(url, {"produce"})).status, 1);
  }
  Proc ps;
  ps.pid = ps.mp.spawn(steady.args(url, {"produce", "--watch"}));
  Proc serve;
  serve.pid = serve.mp.spawn({"--db", url, "serve", "--listen", "127.0.0.1:0"});
  const std::string at = serve.address();
  ASSERT_FALSE(at.empty()) << serve.err();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const json y = GetJson(at, "/api/yield");
        return y.is_object() && y["line"]["jobs"] == 4 * 16 &&
               StateOf(GetJson(at, "/api/stations"), "line-2-left") == "up";
      },
      120s));

  TempDir shots;
  const std::string browser = chromium +
                              " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                              "--no-first-run --user-data-dir=" +
                              (shots / "profile").string();
  const auto [status, dom] = Shell(browser + " --dump-dom http://" + at + "/");
  ASSERT_EQ(status, 0) << dom;
  // The stations, today's yield, the suspect socket.
  EXPECT_NE(dom.find("line-2-left"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span class=\"state up\">up</span>"), std::string::npos);
  EXPECT_NE(dom.find("id=\"line-passed\">60<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"line-failed\">4<"), std::string::npos);
  EXPECT_NE(dom.find("<tr class=\"suspect\">"), std::string::npos);
  EXPECT_NE(dom.find("<svg class=\"chart\""), std::string::npos);
  // The hostile name is text: the DOM holds no script element at all.
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<script"), std::string::npos);

  // A screenshot at 1920x1080 and one phone-sized.
  for (const auto& [name, size] : {std::pair{"line-view.png", "1920,1080"}, std::pair{"line-view-phone.png", "412,915"}}) {
    const std::string png = (shots / name).string();
    const auto [s, out] = Shell(browser + " --hide-scrollbars --window-size=" + size +
                                " --screenshot=" + png + " http://" + at + "/");
    EXPECT_EQ(s, 0) << out;
    EXPECT_GT(std::filesystem::file_size(png), 10000u);
    // Kept for a look when asked.
    if (const char* keep = std::getenv("KVX_LINE_SHOTS"))
      std::filesystem::copy_file(png, std::filesystem::path(keep) / name,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  ::kill(ps.pid, SIGINT);
  ps.mp.waitAtMost(ps.pid, 60s);
  ::kill(serve.pid, SIGINT);
  serve.mp.waitAtMost(serve.pid, 30s);
}

// promtool from Debian's prometheus; without it the test fails, unless
// KVX_NO_PROMTOOL=1.
TEST(KvxMpMetrics, PromtoolAcceptsTheMetricsAndTheCountersEqualTheLog) {
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    const char* skip = std::getenv("KVX_NO_PROMTOOL");
    if (skip && std::string(skip) == "1") GTEST_SKIP() << "no promtool";
    FAIL() << "promtool not found; install Debian's prometheus (scripts/install-deps.sh --test) or "
              "set KVX_NO_PROMTOOL=1 to skip";
  }
  Folder st;
  MakeFolder(st, "metrics", 0.15);
  TempDir logs;
  const std::string log = (logs / "log.csv").string();
  Proc p;
  p.pid = p.mp.spawn({"--home", st.home.path().string(), "--sim-profile", (st.home / "disks.json").string(),
                      "produce", "--watch", "--report", log, "--metrics", "127.0.0.1:0"});
  const std::string at = p.address();
  ASSERT_FALSE(at.empty()) << p.err();

  auto promtool = [&](const std::string& body) {
    test::WriteBytes(logs / "scrape.txt", body);
    return Shell("/usr/bin/promtool check metrics < " + (logs / "scrape.txt").string());
  };
  // A scrape while jobs run.
  std::string during;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const Reply r = Get(at, "/metrics");
        std::smatch m;
        if (r.status == 200 && std::regex_search(r.body, m, std::regex("\\nkvx_ports_running ([0-9]+)")) &&
            std::stoi(m[1]) > 0)
          during = r.body;
        return !during.empty();
      },
      60s));
  auto [status, out] = promtool(during);
  EXPECT_EQ(status, 0) << out << "\n" << during;

  // Every disk's job counted.
  auto jobsTotal = [](const std::string& body) {
    std::map<std::pair<std::string, std::string>, long> counts;
    std::regex line("kvx_jobs_total\\{(?:bin=\"([0-9]+)\",result=\"(passed|failed)\")\\} ([0-9.e+]+)");
    for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it)
      counts[{(*it)[2], (*it)[1]}] = long(std::stod((*it)[3]));
    return counts;
  };
  std::string last;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const Reply r = Get(at, "/metrics");
        long sum = 0;
        for (const auto& [k, n] : jobsTotal(r.body)) sum += n;
        last = r.body;
        return sum == 16;
      },
      120s))
      << last;
  std::tie(status, out) = promtool(last);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(last.find("kvx_job_failures_total{stage="), std::string::npos) << last;
  EXPECT_NE(last.find("kvx_job_duration_seconds_count 16"), std::string::npos) << last;
  EXPECT_NE(last.find("kvx_ports_attached 16"), std::string::npos) << last;

  ::kill(p.pid, SIGINT);
  const Outcome r = p.mp.waitAtMost(p.pid, 60s);
  EXPECT_EQ(r.status, 1) << r.err;  // disk 3's job failed
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(ReportGroupsFromCsv(log, {}, groups, error)) << error;
  std::map<std::pair<std::string, std::string>, long> rows;
  for (const ReportGroup& g : groups)
    rows[{g.result == 0 ? "passed" : "failed", std::to_string(g.bin)}] += long(g.count);
  EXPECT_EQ(jobsTotal(last), rows);
}

#ifdef KVX_STATION_BINARY
// The window's station serves the same metrics when its ini names an address
// ([Station] Metrics), and says where on its error stream.
TEST(KvxStationMetrics, TheIniSettingServesTheWindowStationsMetrics) {
  TempDir home;
  test::WriteBytes(home / "kvx-station.ini", "[Station]\nMetrics=127.0.0.1:0\n");
  TempDir scratch;
  KvxMp station(scratch.path(), KVX_STATION_BINARY);
  // No display here: Qt's offscreen platform. Under TSan the child needs the
  // suppressions of Qt's uninstrumented libraries, as the window's tests do.
  const pid_t pid = station.spawn(
      {"--sim", "3", "--home", home.path().string()}, "C", {},
      {{"QT_QPA_PLATFORM", "offscreen"},
       {"TSAN_OPTIONS", "halt_on_error=1:suppressions=" KVX_TEST_DATA_DIR "/../ui/tsan_qt.supp"}});
  auto err = [&] { return test::ReadBytes(scratch / "stderr"); };
  std::string at;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::smatch m;
        const std::string e = err();
        if (std::regex_search(
                e, m, std::regex("kvx-station: metrics on http://([0-9.]+:[0-9]+)/metrics")))
          at = m[1];
        return !at.empty() || ::waitpid(pid, nullptr, WNOHANG) == pid;
      },
      60s));
  ASSERT_FALSE(at.empty()) << err();
  // The three simulated disks are found by the window's first refresh.
  std::string body;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const Reply r = Get(at, "/metrics");
        body = r.body;
        return r.status == 200 && body.find("\nkvx_ports_attached 3") != std::string::npos;
      },
      60s))
      << body << "\n"
      << err();
  EXPECT_NE(body.find("\nkvx_ports_running 0"), std::string::npos) << body;
  EXPECT_EQ(Get(at, "/nothing-here").status, 404);
  ::kill(pid, SIGTERM);
  const Outcome r = station.waitAtMost(pid, 60s);
  EXPECT_NE(r.status, -1) << "the station did not end on SIGTERM\n" << r.err;
}
#endif

}  // namespace
}  // namespace kvx

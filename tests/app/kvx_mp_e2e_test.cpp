// kvx-mp as a user runs it: the built executable, its exit status, its
// stdout and stderr. Output goes to files, so the station sees no terminal.
//
// The suite KvxMpProduceE2E checks what the main job must give on the
// simulated disks: blue "Finished" lines, results of 0, a failing disk in
// red while the others finish, Ctrl+C while jobs run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "config/ini_file.h"
#include "runtime/station_runtime.h"
#include "support/overloaded_profile.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

using test::KvxMp;
using test::Outcome;

int Count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return int(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class KvxMpE2E : public ::testing::Test {
 protected:
  std::vector<std::string> at(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home.path().string()});
    return args;
  }
  TempDir home, scratch;
  KvxMp mp{scratch.path()};
};

TEST_F(KvxMpE2E, BadInputEndsWithStatusTwoAndOneLineOfReason) {
  test::WriteBytes(home / "a-file", "x");
  test::WriteBytes(home / "broken.json", "{\"disks\": [");
  const std::string h = home.path().string();
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "ports"},
      {"--home", h},
      {"--home", h, "--sim", "0", "ports"},
      {"--home", h, "--sim", "2", "--sim-profile", "p.json", "ports"},
      {"--home", h, "--sim-profile", (home / "missing.json").string(), "ports"},
      {"--home", h, "--sim-profile", (home / "broken.json").string(), "ports"},
      {"--home", (home / "nowhere").string(), "--sim", "1", "ports"},
      {"--home", (home / "a-file").string(), "--sim", "1", "ports"},
      {"--home", h, "produce", "--export-dir", h},
      {"--home", h, "--sim", "1", "produce", "--scan-level", "7"},
      {"--home", h, "config", "get", "NoSuchSetting"},
      {"--home", h, "code-types", "load", "9", "x.bin"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome r = mp.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Count(r.err, "\n"), 1) << r.err;
    EXPECT_EQ(r.err.rfind("kvx-mp: ", 0), 0u) << r.err;
  }
}

TEST_F(KvxMpE2E, PortsListsEveryAttachedSlotWithKeyPathAndIdentification) {
  const Outcome r = mp.run(at({"--sim", "4", "ports"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Port-1   Port-1-1.1      sim:0       pcs = 1  Type = SIM ECD35195 256x32x4  FlashID = "
            "0xECD35195  Page = 32\n"
            "Port-2   Port-1-1.2      sim:1       pcs = 1  Type = SIM ECD35195 256x32x4  FlashID = "
            "0xECD35195  Page = 32\n"
            "Port-3   Port-1-1.3      sim:2       pcs = 1  Type = SIM ECD35195 256x32x4  FlashID = "
            "0xECD35195  Page = 32\n"
            "Port-4   Port-1-1.4      sim:3       pcs = 1  Type = SIM ECD35195 256x32x4  FlashID = "
            "0xECD35195  Page = 32\n");
  // The Simplified Chinese locale gives the Chinese texts.
  const Outcome zh = mp.run(at({"--sim", "1", "ports"}), "zh_CN.UTF-8");
  EXPECT_EQ(zh.status, 0);
  EXPECT_EQ(zh.out.find("pcs"), std::string::npos) << zh.out;
  EXPECT_NE(zh.out.find("FlashID = 0xECD35195"), std::string::npos) << zh.out;
}

// `ports` on a 64-disk station shaped like a real one (four controllers of
// 16 disks) and on one whose first controller carries 36 devices: the
// controller's warning comes once, on the error stream; a port behind it
// gets a short mark naming it, no list of other ports, and the ports of the
// healthy controller get none.
TEST_F(KvxMpE2E, PortsWarnsOfAnOverloadedControllerOnceAndMarksOnlyItsPorts) {
  // The profile lies outside the station folders: each case starts with a
  // fresh port map, since the first one would keep the slots of its keys.
  test::WriteBytes(scratch / "overloaded.json", test::OverloadedControllerProfile());
  const std::string mark = "  [warning: host controller 0000:00:14.0 overloaded]";
  struct Case {
    std::vector<std::string> args;
    int ports;
    int marked;  // slots 0 .. marked-1 carry the mark
    std::string controllerWarning;
  } cases[] = {
      {{"--sim", "64", "ports"}, 64, 0, ""},
      {{"--sim-profile", (scratch / "overloaded.json").string(), "ports"},
       test::kOverloadedProfileDisks,
       test::kDisksOnOverloadedController,
       "kvx-mp: warning: host controller 0000:00:14.0 carries 36 USB devices (limit 32); slots "
       "behind it: Port-1 Port-2 Port-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir station;
    std::vector<std::string> args = {"--home", station.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = mp.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "warning: host controller"), c.controllerWarning.empty() ? 0 : 1)
        << r.err;
    if (!c.controllerWarning.empty()) {
      EXPECT_NE(r.err.find(c.controllerWarning), std::string::npos) << r.err;
    }
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(int(lines.size()), c.ports) << r.out;
    for (int k = 0; k < c.ports; ++k) {
      SCOPED_TRACE(lines[std::size_t(k)]);
      const std::string& line = lines[std::size_t(k)];
      EXPECT_EQ(line.ends_with(mark), k < c.marked);
      EXPECT_EQ(line.find("[warning") != std::string::npos, k < c.marked);
      // The slot and its key, and no other port.
      EXPECT_EQ(Count(line, "Port-"), 2);
    }
  }
}

TEST_F(KvxMpE2E, JsonHasOneObjectPerStartedPortWithEveryField) {
  const Outcome r = mp.run(at({"--sim", "3", "produce", "--json"}));
  const auto json = nlohmann::json::parse(r.out);  // stdout holds nothing else
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 3u);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto& j = json[i];
    EXPECT_EQ(j["slot"], i);
    EXPECT_EQ(j["port_key"], "Port-1-1." + std::to_string(i + 1));
    EXPECT_EQ(j["device_path"], "sim:" + std::to_string(i));
    for (const char* key :
         {"result", "bad_pages", "disk_mib", "fixed_mib", "bin", "elapsed_seconds"})
      EXPECT_TRUE(j[key].is_number_integer()) << key;
    for (const char* key : {"colour", "final_text", "failure", "serial"})
      EXPECT_TRUE(j[key].is_string()) << key;
    // Simulated disks: what the disk received and its modelled time.
    EXPECT_TRUE(j["commands"].is_number_integer());
    EXPECT_TRUE(j["device_seconds"].is_number());
    EXPECT_EQ(j["port"], "Port-" + std::to_string(i + 1));  // as the screen shows it
    EXPECT_EQ(j["result_name"], "ok");
    EXPECT_EQ(j["stage"], "");
    EXPECT_EQ(j["removed"], false);
    // Each disk's own USB serial: the port character ends it in the Auto mode.
    const std::string usb = j["usb_serial"];
    ASSERT_EQ(usb.size(), 16u);
    EXPECT_EQ(usb.back(), char('0' + i));
    EXPECT_EQ(usb.substr(0, 15), j["serial"].get<std::string>().substr(0, 15));
    EXPECT_FALSE(j["job_start"].get<std::string>().empty());
    EXPECT_LE(j["job_start"].get<std::string>(), j["job_end"].get<std::string>());
    // The simulated disks sit on high-speed links of a lightly loaded bus.
    EXPECT_EQ(j["link_warning"], "");
    EXPECT_EQ(j.size(), 23u);
  }
}

TEST_F(KvxMpE2E, VersionNeedsNoCommand) {
  const Outcome r = mp.run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("kvx-mp ", 0), 0u) << r.out;
  EXPECT_EQ(Count(r.out, "\n"), 1) << r.out;
}

TEST_F(KvxMpE2E, AProductionLogWrittenByTwoRunsHasOneHeader) {
  const std::string log = (home / "production.csv").string();
  mp.run(at({"--sim", "2", "produce", "--report", log}));
  mp.run(at({"--sim", "3", "produce", "--report", log}));
  const std::string text = test::ReadBytes(log);
  EXPECT_EQ(Count(text, "(^|\n)timestamp,station,slot,"), 1) << text;
  EXPECT_EQ(Count(text, "\n"), 1 + 2 + 3) << text;
  EXPECT_EQ(Count(text, ",Port-1-1\\.1,sim:0,"), 2) << text;
}

TEST_F(KvxMpE2E, CtrlCWhileDisksAreIdentifiedExits130BeforeAnyJob) {
  // Commands of 3 s: identifying eight disks (several commands each) would
  // take over 20 s even 16 at a time; a cut waits for one command at most.
  test::WriteBytes(home / "slow.json", R"({"latency": {"scale": 1, "commandUs": 3000000},
                                           "disks": [{}, {}, {}, {}, {}, {}, {}, {}]})");
  const pid_t pid = mp.spawn(at({"--sim-profile", (home / "slow.json").string(), "produce"}));
  ASSERT_TRUE(test::WaitFor([&] { return KvxMp::catches(pid, SIGINT); }, 60s));
  ::kill(pid, SIGINT);
  const Outcome r = mp.waitAtMost(pid, 60s);
  ASSERT_NE(r.status, -1) << "Ctrl+C did not cut the identification short";
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// Learning numbers every socket of each hub that holds a disk in the hubs'
// own order, empty sockets included, so the labels on the hubs match the
// screen however the disks were first plugged; a hub without a disk is left
// out; without a terminal it changes nothing unless --yes says so.
TEST_F(KvxMpE2E, PortsLearnNumbersTheSocketsInTheHubsOwnOrder) {
  test::WriteBytes(home / "hubs.json",
                   R"({"disks": [{"blocksPerChip": 256, "pagesPerBlock": 32},
                                 {"blocksPerChip": 256, "pagesPerBlock": 32},
                                 {"blocksPerChip": 256, "pagesPerBlock": 32}],
      "usb": [{"bus": 1, "ports": [{"hub": ["empty", "empty", {"disk": 0}, {"disk": 1}]},
                                   {"hub": ["empty", {"disk": 2}, "empty", "empty"]},
                                   {"hub": ["empty", "empty"]}]}]})");
  auto ports = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"--sim-profile", (home / "hubs.json").string(), "ports"};
    args.insert(args.end(), more.begin(), more.end());
    return mp.run(at(args));
  };
  auto slots = [](const std::string& out) {
    std::string first;
    for (const auto& line : test::Lines(out)) first += line.substr(0, line.find(' ')) + " ";
    return first;
  };
  // First seen, first numbered: the disk in socket 3 is Port-1.
  Outcome r = ports({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slots(r.out), "Port-1 Port-2 Port-3 ");
  const std::string before = test::ReadBytes(home / "sim" / kStationIniName);

  for (const auto& more :
       {std::vector<std::string>{"--learn"}, std::vector<std::string>{"--yes"}}) {
    r = ports(more);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(test::ReadBytes(home / "sim" / kStationIniName), before) << more[0];
  }
  EXPECT_NE(ports({"--learn"}).err.find("add --yes to replace them without a question"),
            std::string::npos);

  r = ports({"--learn", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("numbered 8 socket(s) in the hubs' order"), std::string::npos) << r.err;
  EXPECT_EQ(slots(r.out), "Port-3 Port-4 Port-6 ");
  IniFile ini(home / "sim" / kStationIniName);
  EXPECT_EQ(ini.ReadInteger("Ports", "Port-1-1.1", -1), 0);
  EXPECT_EQ(ini.ReadInteger("Ports", "Port-1-2.4", -1), 7);
  EXPECT_EQ(ini.ReadInteger("Ports", "Port-1-3.1", -1), -1) << "a hub without a disk";
  // The numbering stays for the next run.
  EXPECT_EQ(slots(ports({}).out), "Port-3 Port-4 Port-6 ");
}

// Port records that hold every slot (here: a simulated station of 64 disks
// run in the folder before) leave a disk on another socket without a port:
// `ports` says so, says how to clear them and fails; --forget asks first and,
// without a terminal to ask on, forgets only with --yes.
TEST_F(KvxMpE2E, PortRecordsThatHoldEverySlotAreSaidAndForgottenOnlyWhenConfirmed) {
  ASSERT_EQ(mp.run(at({"--sim", "64", "ports"})).status, 0);
  test::WriteBytes(home / "elsewhere.json",
                   R"({"disks": [{"blocksPerChip": 256, "pagesPerBlock": 32}],
      "usb": [{"bus": 9, "ports": [{"hub": [{"disk": 0}]}]}]})");
  auto ports = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"--sim-profile", (home / "elsewhere.json").string(), "ports"};
    args.insert(args.end(), more.begin(), more.end());
    return mp.run(at(args));
  };
  auto records = [&] {
    return IniFile(home / "sim" / kStationIniName).ReadSection("Ports").size();
  };

  Outcome r = ports({});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("1 disk(s) on no port"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("`kvx-mp ports --forget` clears them"), std::string::npos) << r.err;

  r = ports({"--forget"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("add --yes to forget them without a question"), std::string::npos) << r.err;
  EXPECT_EQ(records(), 64u) << "nothing forgotten without an answer";

  r = ports({"--forget", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("forgot 64 port record(s)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("Port-1 ", 0), 0u) << "the disk takes the first slot: " << r.out;
  EXPECT_EQ(records(), 1u);
}

// --- what the main job gives ---

class KvxMpProduceE2E : public KvxMpE2E {};

const char* kFinalBlue = R"((^|\n)Port-\d+ +Port-1-1\.\d +sim:\d+ +blue +Finished\.)";

TEST_F(KvxMpProduceE2E, TheMainJobEndsWithEightBlueFinishedLinesAndStatusZero) {
  const Outcome r = mp.run(at({"--sim", "8", "produce"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, kFinalBlue), 8) << r.out;
}

TEST_F(KvxMpProduceE2E, JsonOfTheMainJobHoldsEightResultsOfZero) {
  const Outcome r = mp.run(at({"--sim", "8", "produce", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto json = nlohmann::json::parse(r.out);
  ASSERT_EQ(json.size(), 8u);
  for (const auto& j : json) {
    EXPECT_EQ(j["result"], 0) << j;
    EXPECT_EQ(j["colour"], "blue") << j;
    EXPECT_GT(j["disk_mib"], 0) << j;
  }
}

TEST_F(KvxMpProduceE2E, ExportWritesTheHostImageAndRawNandOfEveryProducedDisk) {
  const std::filesystem::path out = home / "export";
  const Outcome r = mp.run(at({"--sim", "2", "produce", "--export-dir", out.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"disk0.img", "disk1.img", "disk0.nand", "disk1.nand"}) {
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(out / name, ec), 0u) << name << " " << ec.message();
  }
}

TEST_F(KvxMpProduceE2E, ADiskThatFailsIsRedAndTheOthersFinish) {
  // Disk 1 has every block bad; disk 2 vanishes after a few hundred commands.
  std::string bad;
  for (int b = 0; b < 256; ++b) bad += (b ? "," : "") + std::to_string(b);
  test::WriteBytes(home / "faulty.json", R"({"disks": [
      {"blocksPerChip": 256, "pagesPerBlock": 32},
      {"blocksPerChip": 256, "pagesPerBlock": 32, "defects": {"factoryBadBlocks": [)" +
                                             bad + R"(]}},
      {"blocksPerChip": 256, "pagesPerBlock": 32, "faults": {"unplugAfter": 300}},
      {"blocksPerChip": 256, "pagesPerBlock": 32}]})");
  const std::string log = (home / "production.csv").string();
  const Outcome r = mp.run(
      at({"--sim-profile", (home / "faulty.json").string(), "produce", "--report", log}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Count(r.out, kFinalBlue), 2) << r.out;
  // A failed port's line leads with its step and reason, then the result line.
  EXPECT_EQ(
      Count(r.out,
            R"((^|\n)Port-2 +Port-1-1\.2 +sim:1 +red +FAILED at High format: [^\n]+   Finished\.)"),
      1)
      << r.out;
  EXPECT_EQ(
      Count(
          r.out,
          R"((^|\n)Port-3 +Port-1-1\.3 +sim:2 +red +FAILED at Bad-block scan: [^\n]+   Finished\.)"),
      1)
      << r.out;
  // The yield at the end, and the summary beside the log counts its rows.
  EXPECT_NE(r.out.find("Yield: started 4, passed 2, failed 2"), std::string::npos) << r.out;
  const auto summary = nlohmann::json::parse(test::ReadBytes(home / "production.yield.json"));
  EXPECT_EQ(summary["started"], 4);
  EXPECT_EQ(summary["passed"], 2);
  EXPECT_EQ(summary["failed"], 2);
  const std::string text = test::ReadBytes(log);
  EXPECT_EQ(Count(text, "\n"), 1 + 4) << text;
  // Each failed row names its step and its reason: the disk without a good
  // block has no room for the system area, the vanished one is marked removed.
  EXPECT_EQ(Count(text, R"((^|\n)[^\n]*,sim:1,[^\n]*,Port-2,[^\n]*,high-format,[^\n]+,0\n)"), 1)
      << text;
  EXPECT_EQ(Count(text, R"((^|\n)[^\n]*,sim:2,[^\n]*,Port-3,[^\n]*,bad-block-scan,"?disk removed: [^\n]+,1\n)"), 1)
      << text;
}

// A refused firmware download and a disk that stops answering fail in the
// same step with the same message; the reason says which of the two it was.
TEST_F(KvxMpProduceE2E, AFailedJobSaysWhatTheDiskAnswered) {
  test::WriteBytes(home / "answers.json", R"({"latency": {"timeoutScale": 0.001}, "disks": [
      {"blocksPerChip": 256, "pagesPerBlock": 32,
       "faults": {"senses": [{"opcode": "0xD7", "key": 4, "asc": "0x44", "nth": 1, "count": 0}]}},
      {"blocksPerChip": 256, "pagesPerBlock": 32,
       "faults": {"timeouts": [{"opcode": "0xD7", "nth": 1, "count": 0}]}},
      {"blocksPerChip": 256, "pagesPerBlock": 32}]})");
  const Outcome r =
      mp.run(at({"--sim-profile", (home / "answers.json").string(), "produce", "--json"}));
  EXPECT_EQ(r.status, 1) << r.err;
  const auto jobs = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(jobs.is_array()) << r.out;
  std::map<std::string, nlohmann::json> byDisk;
  for (const auto& j : jobs) byDisk[j["device_path"]] = j;
  ASSERT_EQ(byDisk.size(), 3u) << r.out;
  const std::string refused = byDisk["sim:0"]["failure"];
  const std::string silent = byDisk["sim:1"]["failure"];
  EXPECT_NE(
      refused.find("(HARDWARE ERROR, internal target failure (sense 4/44/00) to command 0xD7)"),
      std::string::npos)
      << refused;
  EXPECT_NE(silent.find("(no answer within "), std::string::npos) << silent;
  EXPECT_NE(silent.find(" s to command 0xD7)"), std::string::npos) << silent;
  EXPECT_EQ(byDisk["sim:0"]["stage"], byDisk["sim:1"]["stage"]);
  EXPECT_EQ(byDisk["sim:2"]["result"], 0) << byDisk["sim:2"];
  EXPECT_EQ(byDisk["sim:2"]["failure"], "");
}

// The demo settings sort the simulated disks into capacity classes: a whole
// disk into BIN-1, one that lost half its blocks into BIN-2, one that kept
// too little into none, which the yield names in words.
TEST_F(KvxMpProduceE2E, TheDemoSettingsClassDisksByWhatTheyKept) {
  auto badBlocks = [](int from, int to) {
    std::string list;
    for (int b = from; b <= to; ++b) list += (list.empty() ? "" : ",") + std::to_string(b);
    return list;
  };
  test::WriteBytes(home / "classes.json", R"({"disks": [
      {"blocksPerChip": 256, "pagesPerBlock": 32},
      {"blocksPerChip": 256, "pagesPerBlock": 32, "defects": {"factoryBadBlocks": [)" +
                                              badBlocks(100, 219) + R"(]}},
      {"blocksPerChip": 256, "pagesPerBlock": 32, "defects": {"factoryBadBlocks": [)" +
                                              badBlocks(30, 240) + R"(]}}]})");
  const Outcome r =
      mp.run(at({"--sim-profile", (home / "classes.json").string(), "produce", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto jobs = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(jobs.is_array()) << r.out;
  std::map<std::string, int> bins;
  for (const auto& j : jobs) bins[j["device_path"]] = j["bin"];
  EXPECT_EQ(bins, (std::map<std::string, int>{{"sim:0", 1}, {"sim:1", 2}, {"sim:2", 0}})) << r.out;
  EXPECT_NE((r.out + r.err).find("no bin 1  BIN-1 1  BIN-2 1"), std::string::npos) << r.err;
}

TEST_F(KvxMpProduceE2E, CtrlCDuringProductionStopsEveryJobAndExits130) {
  // The demo's disks at full latency: the jobs run long enough to be stopped.
  std::string disks;
  for (int i = 0; i < 8; ++i)
    disks += std::string(i ? "," : "") + R"({"blocksPerChip": 256, "pagesPerBlock": 32})";
  test::WriteBytes(home / "slow.json",
                   R"({"latency": {"scale": 1, "commandUs": 125, "readPageUs": 50,
      "programPageUs": 300, "eraseBlockUs": 2000, "perKiBUs": 25}, "disks": [)" +
                       disks + "]}");
  const pid_t pid = mp.spawn(at({"--sim-profile", (home / "slow.json").string(), "produce"}));
  // Wait until the jobs show lines of their own (not the identification's).
  ASSERT_TRUE(test::WaitFor(
      [&] { return Count(mp.stdoutSoFar(), R"(\[blue\] Port-\d+ +Port-\S+ +(?!pcs = ))") > 0; },
      60s));
  ::kill(pid, SIGINT);
  const Outcome r = mp.wait(pid);
  EXPECT_EQ(r.status, 130) << r.err;
  // The purple "Cancel" lasts only until the worker writes the red result
  // line; the sampled output need not catch it, the final lines must be red
  // and say that the operator stopped them.
  EXPECT_EQ(
      Count(r.out,
            R"((^|\n)Port-\d+ +Port-1-1\.\d +sim:\d+ +red +Stopped by the operator   Finished\.)"),
      8)
      << r.out;
}

}  // namespace
}  // namespace kvx

// The files of the station folder and the files the operator names, as the
// built kvx-mp meets them: a link planted in their place is not followed, a
// named pipe or a folder is refused with a message (no hang), the files the
// station makes are not readable by all, and two programs on one station
// folder lose none of each other's saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "support/file_modes.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::Outcome;
using test::TempDir;
using test::Umask;

Outcome RunMp(const std::vector<std::string>& args, const fs::path& scratch) {
  const test::KvxMp mp(scratch);
  return mp.waitAtMost(mp.spawn(args), std::chrono::seconds(60));
}

const char* const kCsvLog =
    "timestamp,station,slot,port,device,result,colour,text,bad_pages,disk_mib,fixed_mib,bin\n";

class KvxMpFiles : public ::testing::Test {
 protected:
  // A station folder the station made itself.
  void SetUp() override {
    const Outcome made = RunMp({"--home", h(), "--sim", "1", "config", "set", "VendorInfo", "Kept"},
                               scratch.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string h() const { return home.path().string(); }
  TempDir home, scratch;
};

// Each case plants something at a path the station opens: a link to a victim
// file elsewhere, a named pipe or a folder. The station refuses it with a
// message naming the path and what is there, ends with status 2 (or, where
// the file is not needed to go on, warns and goes on), never hangs, and
// neither the victim nor the planted thing changes.
TEST_F(KvxMpFiles, PlantedLinksPipesAndFoldersAreRefusedAndNothingIsWrittenThrough) {
  enum Plant { Link, Pipe, Folder };
  struct Case {
    const char* what;
    const char* file;  // relative to the station folder, or "x/..." in another
    Plant plant;
    std::vector<std::string> args;  // "F" is the planted path, "X" the other folder
    int status;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"config.dat as a link", "config.dat", Link,
       {"--sim", "1", "config", "set", "VendorInfo", "New"}, 2,
       {"config.dat is a symbolic link, not a regular file"}},
      {"last-results.ini as a link", "last-results.ini", Link,
       {"--sim", "1", "produce"}, 0,
       {"warning: ", "last-results.ini is a symbolic link"}},
      {"last-results.ini as a named pipe", "last-results.ini", Pipe,
       {"--sim", "1", "produce"}, 0,
       {"warning: ", "last-results.ini is a named pipe, not a regular file"}},
      {"kvx-station.ini as a link", "kvx-station.ini", Link,
       {"--sim", "1", "ports"}, 0,
       {"warning: ", "kvx-station.ini is a symbolic link", "its settings are not used"}},
      {"the production log as a link", "x/log.csv", Link,
       {"--sim", "1", "produce", "--report", "F"}, 2,
       {"production log", "log.csv is a symbolic link"}},
      {"the production log as a named pipe", "x/log.csv", Pipe,
       {"--sim", "1", "produce", "--report", "F"}, 2,
       {"production log", "log.csv is a named pipe, not a regular file"}},
      {"the production log as a folder", "x/log.csv", Folder,
       {"--sim", "1", "produce", "--report", "F"}, 2,
       {"production log", "log.csv is a folder, not a regular file"}},
      {"the log a report reads as a named pipe", "x/log.csv", Pipe,
       {"report", "--log", "F"}, 2,
       {"log.csv is a named pipe, not a regular file"}},
      {"the log a report reads as a link", "x/log.csv", Link,
       {"report", "--log", "F"}, 2,
       {"log.csv is a symbolic link"}},
      {"an exported disk image as a named pipe", "x/disk0.nand", Pipe,
       {"--sim", "1", "produce", "--export-dir", "X"}, 2,
       {"raw NAND of disk 0 not written", "disk0.nand: the existing file is a named pipe"}},
      {"an exported disk image as a link", "x/disk0.nand", Link,
       {"--sim", "1", "produce", "--export-dir", "X"}, 2,
       {"raw NAND of disk 0 not written", "disk0.nand: the existing file is a symbolic link"}},
      {"an exported flash-type table as a link", "x/types.json", Link,
       {"flash-types", "export", "F"}, 2,
       {"types.json", "the existing file is a symbolic link"}},
      {"an exported flash-type table as a named pipe", "x/types.json", Pipe,
       {"flash-types", "export", "F"}, 2,
       {"types.json", "the existing file is a named pipe"}},
      {"an imported flash-type table as a link", "x/types.json", Link,
       {"--sim", "1", "flash-types", "import", "F"}, 2,
       {"types.json is a symbolic link"}},
      {"an imported flash-type table as a named pipe", "x/types.json", Pipe,
       {"--sim", "1", "flash-types", "import", "F"}, 2,
       {"types.json is a named pipe, not a regular file"}},
      {"a firmware image as a named pipe", "x/code.bin", Pipe,
       {"--sim", "1", "code-types", "load", "0", "F"}, 2,
       {"code.bin is a named pipe, not a regular file"}},
      {"a firmware image as a link", "x/code.bin", Link,
       {"--sim", "1", "code-types", "load", "0", "F"}, 2,
       {"code.bin is a symbolic link"}},
      {"a simulation profile as a link", "x/p.json", Link,
       {"--sim-profile", "F", "ports"}, 2,
       {"p.json is a symbolic link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir station, other, victims;
    ASSERT_EQ(RunMp({"--home", station.path().string(), "--sim", "1", "config", "set",
                     "VendorInfo", "Kept"},
                    scratch.path())
                  .status,
              0);
    const std::string file = c.file;
    // The station's own files of a simulated run are in its folder "sim".
    const fs::path at = file.rfind("x/", 0) == 0 ? other / file.substr(2) : station / "sim" / file;
    // The victim holds what the file would hold, so a read through the link
    // would go on as if nothing were wrong.
    const fs::path victim = victims / "victim";
    if (file == "config.dat")
      fs::copy_file(at, victim);
    else if (file.find("log.csv") != std::string::npos)
      test::WriteBytes(victim, kCsvLog);
    else if (file.find("p.json") != std::string::npos)
      test::WriteBytes(victim, R"({"disks": [{}]})");
    else
      test::WriteBytes(victim, "[Section]\nkey=precious\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string victimBytes = test::ReadBytes(victim);
    std::error_code ec;
    fs::remove(at, ec);
    switch (c.plant) {
      case Link: fs::create_symlink(victim, at); break;
      case Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Folder: fs::create_directory(at); break;
    }
    const auto kind = fs::symlink_status(at).type();
    std::vector<std::string> args = {"--home", station.path().string()};
    for (const std::string& a : c.args)
      args.push_back(a == "F" ? at.string() : a == "X" ? other.path().string() : a);
    const Outcome r = RunMp(args, scratch.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& s : c.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(test::ReadBytes(victim), victimBytes) << "written through the link";
    EXPECT_EQ(ModeOf(victim), 0644u);
    EXPECT_EQ(fs::symlink_status(at).type(), kind) << "the planted thing was replaced";
  }
}

// A job's result that last-results.ini cannot keep is said while the run
// goes on: the start-up's warnings are printed before any job has ended.
TEST_F(KvxMpFiles, AResultThatCannotBeKeptIsSaidDuringTheRun) {
  ASSERT_EQ(::mkfifo((home.path() / "sim" / "last-results.ini").c_str(), 0600), 0);
  const Outcome run = RunMp({"--home", h(), "--sim", "1", "produce"}, scratch.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("re-running the failed ports may miss this result after a restart"),
            std::string::npos)
      << run.err;
}

// config.dat holds the private zone's password, kvx-station.ini the
// database's address: the files the station makes are its user's alone, or
// its group's in a folder shared through the set-group-ID bit, whatever the
// umask; a file that exists keeps the mode its owner gave it.
TEST_F(KvxMpFiles, NewFilesAreNotReadableByAllAndExistingFilesKeepTheirMode) {
  // The simulated station's own files are in its folder "sim"; the log where
  // --report names it.
  const std::vector<std::string> made = {"sim/config.dat", "sim/kvx-station.ini",
                                         "sim/last-results.ini", "log.csv", "log.yield.json"};
  for (const mode_t mask : {mode_t(0), mode_t(022)}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + (shared ? ", shared folder" : ""));
      TempDir station;
      if (shared) {
        ASSERT_EQ(::chmod(station.path().c_str(), 02770), 0);
      }
      const Umask umask(mask);
      const std::string s = station.path().string(), log = (station / "log.csv").string();
      Outcome r = RunMp({"--home", s, "--sim", "1", "config", "set", "VendorInfo", "New"},
                        scratch.path());
      ASSERT_EQ(r.status, 0) << r.err;
      r = RunMp({"--home", s, "--sim", "1", "produce", "--report", log}, scratch.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ModeOf(station / "sim"), shared ? 02770u : 0700u);
      for (const std::string& name : made) {
        ASSERT_TRUE(fs::exists(station / name)) << name;
        EXPECT_EQ(ModeOf(station / name), shared ? 0660u : 0600u) << name;
      }
      for (const std::string& name : made) ASSERT_EQ(::chmod((station / name).c_str(), 0640), 0);
      r = RunMp({"--home", s, "--sim", "1", "config", "set", "VendorInfo", "Again"},
                scratch.path());
      ASSERT_EQ(r.status, 0) << r.err;
      r = RunMp({"--home", s, "--sim", "1", "produce", "--report", log}, scratch.path());
      ASSERT_EQ(r.status, 0) << r.err;
      for (const std::string& name : made) EXPECT_EQ(ModeOf(station / name), 0640u) << name;
    }
  }
}

// Two programs on one station folder: each save of `config set` lands while
// other kvx-mp processes start (and clean up stale temporaries) beside it.
TEST_F(KvxMpFiles, ConfigSetBesideStartingProgramsLosesNoValue) {
  constexpr int kSets = 40;
  constexpr int kStartsAtMost = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> starts{0};
  auto starter = [&] {
    TempDir own;
    const test::KvxMp mp(own.path());
    while (!done && starts < kStartsAtMost) {
      mp.waitAtMost(mp.spawn({"--home", h(), "--sim", "1", "ports"}), std::chrono::seconds(60));
      ++starts;
    }
  };
  std::thread a(starter), b(starter);
  std::vector<std::string> failures;
  {
    TempDir own;
    const test::KvxMp mp(own.path());
    for (int i = 0; i < kSets; ++i) {
      const std::string value = "V" + std::to_string(i);
      const Outcome set = mp.waitAtMost(
          mp.spawn({"--home", h(), "--sim", "1", "config", "set", "VendorInfo", value}),
          std::chrono::seconds(60));
      const Outcome got =
          mp.waitAtMost(mp.spawn({"--home", h(), "--sim", "1", "config", "get", "VendorInfo"}),
                        std::chrono::seconds(60));
      if (set.status != 0 || got.out.find(value) == std::string::npos)
        failures.push_back(value + ": set ended " + std::to_string(set.status) + " (" + set.err +
                           "), get said " + got.out);
    }
  }
  done = true;
  a.join();
  b.join();
  EXPECT_GT(starts.load(), 0);
  std::string lost;
  for (const std::string& f : failures) lost += "\n" + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kSets << " lost:" << lost;
}

}  // namespace
}  // namespace kvx

// What the built kvx-mp says of the station folder it is given: a --home
// folder that does not exist is refused with a word on what to do, and a
// folder without config.dat is named once with the settings used instead.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::TempDir;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KvxMpStationFolder : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args) const {
    const test::KvxMp mp(scratch.path());
    return mp.waitAtMost(mp.spawn(args), std::chrono::seconds(60));
  }
  TempDir home, scratch;
};

TEST_F(KvxMpStationFolder, AMissingFolderIsRefusedWithWhatToDoAndIsNotMade) {
  const fs::path missing = home.path() / "no-such-station";
  const Outcome r = run({"--home", missing.string(), "--sim", "1", "ports"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(Count(r.err, "station folder " + missing.string() + " does not exist"), 1u) << r.err;
  EXPECT_NE(r.err.find("mkdir -p " + missing.string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(missing));
}

// Which settings a folder without config.dat works with, said once before
// the command's own output; with config.dat there, nothing is said.
TEST_F(KvxMpStationFolder, AFolderWithoutConfigDatIsNamedWithTheSettingsUsed) {
  struct Case {
    const char* what;
    std::vector<std::string> station;  // the disks: simulated or the host's
    const char* settings;              // what the note says is used
    const char* files;                 // the folder of its config.dat
  };
  const Case cases[] = {
      {"simulation", {"--sim", "2"}, "the built-in demo settings for the simulated disks", "sim"},
      {"real disks", {}, "empty settings (an all-zero settings image)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir folder;
    std::vector<std::string> args{"--home", folder.path().string()};
    args.insert(args.end(), c.station.begin(), c.station.end());
    args.insert(args.end(), {"config", "get", "VendorInfo"});
    const fs::path settingsFile = folder.path() / c.files / "config.dat";
    const std::string note = "no " + settingsFile.string() + ": ";
    const Outcome before = run(args);
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(Count(before.err, note), 1u) << before.err;
    EXPECT_NE(before.err.find(note + c.settings), std::string::npos) << before.err;

    std::vector<std::string> set{"--home", folder.path().string()};
    set.insert(set.end(), c.station.begin(), c.station.end());
    set.insert(set.end(), {"config", "set", "VendorInfo", "Saved"});
    ASSERT_EQ(run(set).status, 0);
    ASSERT_TRUE(fs::exists(settingsFile));
    const Outcome after = run(args);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "Saved\n");
    EXPECT_EQ(after.err.find("config.dat"), std::string::npos) << after.err;
  }
}

}  // namespace
}  // namespace kvx

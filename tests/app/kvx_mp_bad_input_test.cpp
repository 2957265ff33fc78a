// kvx-mp on bad input, as a user meets it: the built executable in a station
// folder, its exit status and its stderr. Every refused case names what is
// wrong and leaves config.dat as it was, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "config/settings_file.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::Outcome;

// Runs kvx-mp in `cwd` with LANG=C; a run that does not end in time is killed
// (a hang is a failure, not a stuck suite).
Outcome RunMp(const std::vector<std::string>& args, const fs::path& scratch,
              const fs::path& cwd = {}) {
  const test::KvxMp mp(scratch);
  return mp.waitAtMost(mp.spawn(args, "C", cwd), std::chrono::seconds(60));
}

// Every file below `dir` with its bytes (folders and pipes by kind).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // symlink_status keeps links from being followed. Only regular files are read; anything else is
  // recorded by its file_type number, since opening a named pipe to read it would block.
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = e.symlink_status().type();
    all[fs::relative(e.path(), dir).string()] = st == fs::file_type::regular
                                                    ? "file:" + test::ReadBytes(e.path())
                                                    : "kind:" + std::to_string(int(st));
  }
  return all;
}

// fields is spliced in before the closing brace, so a case can add keys or repeat one already
// given.
std::string FlashTypeJson(const std::string& fields) {
  return "[{\"name\": \"T\", \"mainFlashId\": \"0xECD35195\", \"blockPerChip\": 256, "
         "\"pagePerBlock\": 32, \"sectorPerPage\": 4" +
         fields + "}]";
}

class KvxMpBadInput : public ::testing::Test {
 protected:
  // A station folder with a config.dat the station wrote itself.
  void SetUp() override {
    // Writing a setting through the station itself leaves a config.dat of its own in the folder.
    const Outcome made =
        RunMp({"--home", h(), "--sim", "1", "config", "set", "VendorInfo", "Kept"}, scratch.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string h() const { return home.path().string(); }
  TempDir home, scratch;
};

TEST_F(KvxMpBadInput, EachIsRefusedWithStatusTwoAMessageAndNothingChanged) {
  const std::string longName(32, 'N');
  std::string record32;  // a whole record whose name fills all 32 name bytes
  // Each iteration appends one byte as two hex digits, so the record is 289 bytes and only its
  // first 32 are non-zero.
  for (int i = 0; i < 289; ++i) record32 += i < 32 ? "4e" : "00";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> args;
    std::vector<std::string> says;  // all of these are in stderr
  };
  // In args, "P" and "T" stand for the case folder's p.json and t.json. A case with no prepare
  // runs against the seeded folder as it is.
  const std::vector<Case> cases = {
      {"config.dat is a named pipe",
       [](const TempDir& d) {
         fs::remove(d / "config.dat");
         ASSERT_EQ(::mkfifo((d / "config.dat").c_str(), 0644), 0);
       },
       {"--sim", "1", "config", "show"},
       {"config.dat is a named pipe, not a regular file"}},
      {"config.dat is a folder",
       [](const TempDir& d) {
         fs::remove(d / "config.dat");
         fs::create_directory(d / "config.dat");
       },
       {"config", "get", "VendorInfo"},
       {"config.dat is a folder, not a regular file"}},
      {"a profile that is a named pipe",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "p.json").c_str(), 0644), 0); },
       {"--sim-profile", "P", "ports"},
       {"p.json is a named pipe, not a regular file"}},
      {"a profile's chip count past 32 bits",
       [](const TempDir& d) {
         // 4294967297 is one past the 32-bit maximum that the expected message names.
         test::WriteBytes(d / "p.json", R"({"disks": [{"chips": 4294967297}]})");
       },
       {"--sim-profile", "P", "ports"},
       {"disks[0].chips", "4294967297 is above 4294967295"}},
      {"a profile's block count past 32 bits",
       [](const TempDir& d) {
         test::WriteBytes(d / "p.json", R"({"disks": [{"blocksPerChip": 4294967424}]})");
       },
       {"--sim-profile", "P", "ports"},
       {"disks[0].blocksPerChip", "4294967424"}},
      {"a profile followed by a NUL and garbage",
       [](const TempDir& d) {
         // The length 24 is passed explicitly so the NUL and "garbage" are kept. The JSON before
         // the NUL is 15 characters, which puts the NUL at offset 15.
         test::WriteBytes(d / "p.json", std::string("{\"disks\": [{}]}\0garbage", 24));
       },
       {"--sim-profile", "P", "ports"},
       {"NUL byte at offset 15"}},
      {"an imported sector count past 32 bits",
       [](const TempDir& d) {
         // sectorPerPage appears twice; the expected message is the range check "at most 8".
         test::WriteBytes(d / "t.json", FlashTypeJson(", \"sectorPerPage\": 4294967300"));
       },
       {"flash-types", "import", "T"},
       {"[0].sectorPerPage: at most 8"}},
      {"an imported table followed by a NUL and garbage",
       [](const TempDir& d) {
         // The length 5 keeps the NUL in the string.
         test::WriteBytes(d / "t.json", FlashTypeJson("") + std::string("\0junk", 5));
       },
       {"flash-types", "import", "T"},
       {"NUL byte"}},
      {"an imported record whose name fills 32 bytes",
       [&](const TempDir& d) {
         test::WriteBytes(d / "t.json", "[{\"record\": \"" + record32 + "\"}]");
       },
       {"flash-types", "import", "T"},
       {"[0].name: expected 1..30 characters, not 32"}},
      {"ScanCount above its range",
       {},
       {"config", "set", "ScanCount", "300"},
       {"ScanCount", "1..20"}},
      {"ScanCount below its range", {}, {"config", "set", "ScanCount", "-5"}, {"1..20", "-5"}},
      {"LevelCount above its range", {}, {"config", "set", "LevelCount", "300"}, {"4..80"}},
      {"an IsoFile longer than its field",
       {},
       {"config", "set", "IsoFile", std::string(288, 'x')},
       {"IsoFile", "at most 259", "not 288"}},
      {"a FromBlock longer than its field",
       {},
       {"config", "set", "FromBlock", "1000000"},
       {"FromBlock", "at most 5"}},
      {"a fixed zone size past 32 bits of sectors",
       {},
       {"config", "set", "Zone0FixSize", "3000000"},
       {"Zone0FixSize", "0..2097151"}},
      {"an empty --home", {}, {"--home", "", "config", "show"}, {"--home", "empty"}},
      // Without a profile the station would work on the host's real disks.
      {"an empty --sim-profile",
       {},
       {"--sim-profile", "", "ports"},
       {"--sim-profile needs a file; an empty path names none"}},
      {"an empty --report",
       {},
       {"--sim", "1", "produce", "--report", ""},
       {"--report needs a file; an empty path names none"}},
      {"an empty --export-dir",
       {},
       {"--sim", "1", "produce", "--export-dir", ""},
       {"--export-dir needs a folder; an empty path names none"}},
      {"an empty report --log", {}, {"report", "--log", ""}, {"--log needs a file"}},
      {"an unknown command", {}, {"frobnicate"}, {"unknown command 'frobnicate'", "produce"}},
      {"an unknown config command",
       {},
       {"config", "frob"},
       {"unknown config command 'frob'", "show"}},
  };
  // Each case gets a fresh folder, seeded by a successful config set, so there is a config.dat for
  // the refusal to leave alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Outcome seed = RunMp(
        {"--home", dir.path().string(), "config", "set", "VendorInfo", "Kept"}, scratch.path());
    ASSERT_EQ(seed.status, 0) << seed.err;
    if (c.prepare) c.prepare(dir);
    std::vector<std::string> args;
    // "--home" is prepended unless the case gives its own, so the empty --home case reaches the
    // program as written.
    if (c.args[0] != "--home") args = {"--home", dir.path().string()};
    for (const std::string& a : c.args)
      args.push_back(a == "P"   ? (dir / "p.json").string()
                     : a == "T" ? (dir / "t.json").string()
                                : a);
    // Comparing snapshots taken before and after catches a file created, removed or changed, not
    // only config.dat.
    const auto before = Snapshot(dir.path());
    const Outcome r = RunMp(args, scratch.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // rfind at position 0 checks that stderr starts with "kvx-mp: ".
    EXPECT_EQ(r.err.rfind("kvx-mp: ", 0), 0u) << r.err;
    for (const std::string& s : c.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(Snapshot(dir.path()), before) << "the station folder changed";
  }
}

TEST_F(KvxMpBadInput, ReadingCommandsWriteNothingIntoTheStationFolder) {
  // kvx-station.ini is removed first, so a reading command that wrote it would show up as a new
  // file in the snapshot.
  fs::remove(home / "kvx-station.ini");
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"config", "show"},
                                             {"config", "get", "VendorInfo"},
                                             {"flash-types", "list"},
                                             {"code-types", "list"}}) {
    SCOPED_TRACE(cmd[0] + " " + cmd[1]);
    const auto before = Snapshot(home.path());
    std::vector<std::string> args = {"--home", h()};
    args.insert(args.end(), cmd.begin(), cmd.end());
    const Outcome r = RunMp(args, scratch.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Snapshot(home.path()), before);
  }
}

TEST_F(KvxMpBadInput, ConfigDatOfRandomBytesLoadsWithAWarning) {
  // A fixed-seed xorshift fills the buffer, so every run writes the same bytes.
  std::string noise(393216, '\0');
  std::uint32_t x = 2463534242u;
  for (char& ch : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = char(x);
  }
  test::WriteBytes(home / "config.dat", noise);
  const Outcome r = RunMp({"--home", h(), "config", "get", "VendorInfo"}, scratch.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: " + (home / "config.dat").string() +
                       " does not look like a settings image"),
            std::string::npos)
      << r.err;
  // Reading the file leaves it byte for byte as it was.
  EXPECT_EQ(test::ReadBytes(home / "config.dat"), noise);
  // The station's own file gives none.
  const Outcome own = RunMp({"--home", h(), "config", "set", "ScanCount", "3"}, scratch.path());
  ASSERT_EQ(own.status, 0);
  // After the removal, the next set writes a fresh config.dat of the station's own. A show on that
  // file must leave stderr empty.
  fs::remove(home / "config.dat");
  ASSERT_EQ(RunMp({"--home", h(), "config", "set", "ScanCount", "3"}, scratch.path()).status, 0);
  EXPECT_EQ(RunMp({"--home", h(), "config", "show"}, scratch.path()).err, "");
}

TEST_F(KvxMpBadInput, StaleSaveTemporariesAreRemovedAtStartAndNothingElse) {
  // The stale names are a dot, a file name, a dot and six letters or digits. The kept names break
  // one of those: five or seven characters, a dash, no leading dot, another file, or a fixed
  // suffix.
  const std::vector<std::string> stale = {".config.dat.a1B2c3", ".kvx-station.ini.ZZZZZZ"};
  const std::vector<std::string> kept = {".config.dat.a1B2c",  ".config.dat.a1B2c3d",
                                         ".config.dat.a1-2c3", "config.dat.a1B2c3",
                                         ".other.dat.a1B2c3",  ".config.dat.bak"};
  for (const auto& n : stale) test::WriteBytes(home / n, "half a save");
  for (const auto& n : kept) test::WriteBytes(home / n, "mine");
  // A folder matching the stale pattern must also be left, since only files are removed.
  fs::create_directory(home / ".config.dat.Dir123");
  const Outcome r = RunMp({"--home", h(), "config", "set", "VendorInfo", "New"}, scratch.path());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(home / n)) << n;
  for (const auto& n : kept) EXPECT_EQ(test::ReadBytes(home / n), "mine") << n;
  EXPECT_TRUE(fs::is_directory(home / ".config.dat.Dir123"));
  // Each removal is reported on stderr with the full path.
  EXPECT_NE(r.err.find("removed " + (home / ".config.dat.a1B2c3").string()), std::string::npos)
      << r.err;
}

// Every export imports, and a record import would refuse is not exported.
TEST_F(KvxMpBadInput, FlashTypeExportAndImportAcceptTheSameRecords) {
  // The demo settings the simulated station saved, as this station's own.
  fs::copy_file(home / "sim" / "config.dat", home / "config.dat",
                fs::copy_options::overwrite_existing);
  const std::string json = (scratch / "types.json").string();
  const std::string listed = RunMp({"--home", h(), "flash-types", "list"}, scratch.path()).out;
  ASSERT_NE(listed, "");
  ASSERT_EQ(RunMp({"--home", h(), "flash-types", "export", json}, scratch.path()).status, 0);
  const Outcome back = RunMp({"--home", h(), "flash-types", "import", json}, scratch.path());
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(RunMp({"--home", h(), "flash-types", "list"}, scratch.path()).out, listed);

  // A table from elsewhere whose first name fills all 32 name bytes.
  ConfigImage image;
  LoadSettingsFile(home / "config.dat", image);
  const auto record = image.flashType(0);
  // The first 32 bytes of flash type 0 are overwritten with 'N', one past the 30 characters an
  // import allows.
  std::fill(record.begin(), record.begin() + 32, std::uint8_t('N'));
  ASSERT_TRUE(SaveSettingsFile(home / "config.dat", image));
  fs::remove(json);
  const Outcome r = RunMp({"--home", h(), "flash-types", "export", json}, scratch.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flash type 0 (" + std::string(32, 'N') +
                       ") cannot be exported: name: expected 1..30 characters, not 32"),
            std::string::npos)
      << r.err;
  // A refused export leaves no file behind.
  EXPECT_FALSE(fs::exists(json));
}

TEST_F(KvxMpBadInput, AnExportThatCannotBeWrittenFailsTheRun) {
  const fs::path out = scratch / "export";
  // A folder at the name where the raw NAND file would go makes the write fail.
  fs::create_directories(out / "disk0.nand");  // a folder where the file must go
  const Outcome r =
      RunMp({"--home", h(), "--sim", "1", "produce", "--export-dir", out.string()}, scratch.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("raw NAND of disk 0 not written"), std::string::npos) << r.err;
}

TEST_F(KvxMpBadInput, ADiskPulledWhileIdentifiedIsNamedAndFailsTheRun) {
  // Disk 1 leaves after its second command, in the middle of identification.
  test::WriteBytes(home / "p.json", R"({"disks": [{"blocksPerChip": 256, "pagesPerBlock": 32},
      {"blocksPerChip": 256, "pagesPerBlock": 32, "faults": {"unplugAfter": 2}}]})");
  const Outcome r = RunMp({"--home", h(), "--sim-profile", (home / "p.json").string(), "produce"},
                          scratch.path());
  // The run ends with status 1, not the 2 of refused input.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Port-1-1.2 sim:1: the disk was removed before its job started"),
            std::string::npos)
      << r.err;
}

TEST_F(KvxMpBadInput, DisksBeyondTheSixtyFourPortsAreNamed) {
  std::string disks;
  // 66 disks against 64 ports leaves two without a port. A scale of 0 removes the simulated
  // latency.
  for (int i = 0; i < 66; ++i)
    disks += std::string(i ? "," : "") + R"({"blocksPerChip": 64, "pagesPerBlock": 8})";
  test::WriteBytes(home / "p.json", "{\"latency\": {\"scale\": 0}, \"disks\": [" + disks + "]}");
  const Outcome r =
      RunMp({"--home", h(), "--sim-profile", (home / "p.json").string(), "ports"}, scratch.path());
  // A disk the station cannot take is not a clean listing.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("2 disk(s) on no port (the station has 64 ports): sim:64, sim:65"),
            std::string::npos)
      << r.err;
  // Every slot has a disk: forgetting port records would not help.
  EXPECT_EQ(r.err.find("--forget"), std::string::npos) << r.err;
}

// Relative paths in the settings belong to the station folder, whatever the
// current folder is; one that names nothing there ends the job red with the
// path, even when the current folder holds a file of that name.
TEST_F(KvxMpBadInput, RelativeSettingsPathsResolveAgainstTheStationFolder) {
  // The current folder holds decoys with the settings' names; a run that resolved paths against it
  // would find them.
  TempDir elsewhere;
  fs::create_directory(elsewhere / "content");
  test::WriteBytes(elsewhere / "content" / "wrong.txt", "not ours");
  test::WriteBytes(elsewhere / "image.iso", std::string(64 * 1024, 'w'));

  ASSERT_EQ(RunMp({"--home", h(), "--sim", "1", "config", "set", "Zone0FilePath", "content"},
                  scratch.path())
                .status,
            0);
  // The run uses elsewhere as its current folder while --home points at the station folder.
  Outcome r = RunMp({"--home", h(), "--sim", "1", "produce"}, scratch.path(), elsewhere.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the zone 0 folder " + (home / "content").string() +
                       " (Zone0FilePath) is not a readable folder"),
            std::string::npos)
      << r.err;

  fs::create_directory(home / "content");
  test::WriteBytes(home / "content" / "ours.txt", "ours");
  r = RunMp({"--home", h(), "--sim", "1", "produce"}, scratch.path(), elsewhere.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The file from the station's content folder appears in the simulated port's volume; the decoy
  // does not.
  EXPECT_EQ(test::ReadBytes(home / "sim" / "sim-volumes" / "port-1" / "ours.txt"), "ours");
  EXPECT_FALSE(fs::exists(home / "sim" / "sim-volumes" / "port-1" / "wrong.txt"));

  // A CD-ROM disk type makes the job read IsoFile, whose relative name exists only in the decoy
  // folder.
  ASSERT_EQ(
      RunMp({"--home", h(), "--sim", "1", "config", "set", "DiskType_0", "CDROM"}, scratch.path())
          .status,
      0);
  ASSERT_EQ(
      RunMp({"--home", h(), "--sim", "1", "config", "set", "IsoFile", "image.iso"}, scratch.path())
          .status,
      0);
  r = RunMp({"--home", h(), "--sim", "1", "produce"}, scratch.path(), elsewhere.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the CD-ROM image " + (home / "image.iso").string() +
                       " (IsoFile) is not a readable file"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kvx

// The folder copy through the device, end to end: kvx-mp on a simulated disk
// with [Station] FolderCopy=direct writes the zone 0 folder into the disk's
// FAT volume itself; the exported host image then holds the files.
#include <gtest/gtest.h>

#include <random>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "e2e/fat_check.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::TempDir;

TEST(KvxMpDirectCopy, ZoneZeroFolderLandsInTheExportedImageWithoutAStandInFolder) {
  TempDir home, scratch;
  const test::KvxMp mp(scratch.path());
  const std::string h = home.path().string();
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"--home", h, "--sim", "1"};
    all.insert(all.end(), args.begin(), args.end());
    return mp.waitAtMost(mp.spawn(all), std::chrono::seconds(120));
  };
  std::mt19937 rng(7);
  std::string big(100 * 1024, '\0');
  for (char& c : big) c = char(rng());
  fs::create_directories(home / "content" / "Sub Folder");
  test::WriteBytes(home / "content" / "Read Me First.txt", "hello from the station\n");
  test::WriteBytes(home / "content" / "Sub Folder" / "deep.bin", big);
  test::WriteBytes(home / "kvx-station.ini", "[Station]\nFolderCopy=direct\n");
  ASSERT_EQ(run({"config", "set", "Zone0FilePath", "content"}).status, 0);

  const Outcome r = run({"produce", "--export-dir", (home / "out").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(home / "sim-volumes")) << "the stand-in folder was used";

  const std::string listing = e2e::CheckFatVolume(home / "out" / "disk0.img", scratch.path());
  EXPECT_NE(listing.find("Read Me First.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Sub Folder"), std::string::npos) << listing;
  const std::string mcopy = fat::fattest::FindTool("mcopy");
  const fs::path part = scratch / "part.img";
  for (const auto& [inside, expected] :
       {std::pair<std::string, std::string>{"::/Read Me First.txt", "hello from the station\n"},
        {"::/Sub Folder/deep.bin", big}}) {
    const fs::path got = scratch / "got";
    fs::remove(got);
    const auto c = fat::fattest::RunCommand("MTOOLS_SKIP_CHECK=1 " + mcopy + " -i " +
                                            part.string() + " '" + inside + "' " + got.string());
    ASSERT_EQ(c.exitCode, 0) << c.output;
    EXPECT_EQ(test::ReadBytes(got), expected) << inside;
  }
}

// Both ways of copying (through the device, and the simulated disks' stand-in
// for a mounted volume) refuse a zone 0 folder holding a link to a file
// outside it: the disk fails with a copy error naming the link, and the file
// is on neither.
TEST(KvxMpDirectCopy, LinkOutOfTheFolderIsRefusedByBothWaysOfCopying) {
  for (const char* way : {"direct", "auto"}) {
    SCOPED_TRACE(way);
    TempDir home, scratch;
    const test::KvxMp mp(scratch.path());
    const std::string h = home.path().string();
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> all{"--home", h, "--sim", "1"};
      all.insert(all.end(), args.begin(), args.end());
      return mp.waitAtMost(mp.spawn(all), std::chrono::seconds(120));
    };
    test::WriteBytes(home / "secret.txt", "station secret\n");
    fs::create_directories(home / "content" / "docs");
    test::WriteBytes(home / "content" / "a.txt", "a\n");
    fs::create_symlink(home / "secret.txt", home / "content" / "docs" / "notes.txt");
    test::WriteBytes(home / "kvx-station.ini", std::string("[Station]\nFolderCopy=") + way + "\n");
    ASSERT_EQ(run({"config", "set", "Zone0FilePath", "content"}).status, 0);

    const Outcome r = run({"produce", "--export-dir", (home / "out").string()});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("\"notes.txt\" in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.is_symlink() || !e.is_regular_file() || e.path() == home / "secret.txt") continue;
      EXPECT_EQ(test::ReadBytes(e.path()).find("station secret"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace kvx

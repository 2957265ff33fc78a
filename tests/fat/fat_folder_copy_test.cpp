// The direct folder copy into a FAT volume built by the station's own FAT
// builder, on a disk in memory; every result is checked with fsck.fat and
// read back with mtools.
#include "fat/fat_folder_copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "core/byte_order.h"
#include "fat/fat_copy_test_support.h"
#include "fat/fat_names.h"

namespace kvx::fat {
namespace {

namespace fs = std::filesystem;
using fattest::MemoryDisk;
using fattest::ScratchDir;

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Every regular file below `root` with its contents, by relative path.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(root))
    t[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : Read(e.path());
  return t;
}

struct Volume {
  explicit Volume(std::uint32_t sectors, std::string label = "KVXTEST")
      : fat(FatVolumeSettings{sectors, kNoBoot, std::move(label), 0x12345678u}), disk(sectors) {
    EXPECT_EQ(fat.Build(), FatError::kNone);
    disk.put(fat);
  }
  TFAT fat;
  MemoryDisk disk;
};

FolderCopyResult CopyAll(MemoryDisk& disk, const std::vector<fs::path>& sources,
                         std::string* finishProblem = nullptr, std::function<bool()> stop = {}) {
  FatFolderCopy copy(disk, {std::move(stop), {}});
  FolderCopyResult r;
  r.problem = copy.open();
  if (!r.problem.empty()) return r;
  for (const auto& s : sources)
    if (r.ok()) r = copy.copy(s);
  const std::string written = copy.finish();
  if (finishProblem) *finishProblem = written;
  EXPECT_EQ(written, "");
  return r;
}

struct KindCase {
  const char* name;
  std::uint32_t sectors;
  FatKind kind;
};

class FolderCopyKinds : public ::testing::TestWithParam<KindCase> {};

// A tree with nested folders, long, clashing and 8.3 names, an empty file,
// a file of several clusters and batches, and folders (the FAT32 root
// among them) that outgrow their first cluster.
TEST_P(FolderCopyKinds, TreeArrivesWholeAndTheVolumeStaysConsistent) {
  ScratchDir work;
  const fs::path src = work / "src";
  Write(src / "docs" / "readme.txt", "read me\n");
  Write(src / "docs" / "deep" / "deeper" / "x.bin", Noise(5000, 1));
  Write(src / "A long file name with spaces.text", "long");
  Write(src / "Long File Name 1.txt", "one");
  Write(src / "Long File Name 2.txt", "two");
  Write(src / "UPPER.TXT", "upper");
  Write(src / "lower.txt", "lower");
  Write(src / ".hidden", "dot");
  Write(src / "empty", "");
  Write(src / "big.bin", Noise(300 * 1024 + 123, 2));
  for (int i = 0; i < 70; ++i)
    Write(src / "many" / ("file number " + std::to_string(i) + ".data"), std::to_string(i));
  for (int i = 0; i < 50; ++i) Write(src / ("root entry " + std::to_string(i) + ".txt"), "r");

  Volume v(GetParam().sectors);
  ASSERT_EQ(v.fat.layout().kind, GetParam().kind);
  const FolderCopyResult r = CopyAll(v.disk, {src});
  ASSERT_TRUE(r.ok()) << r.problem;
  // Data goes out in whole batches, not sector by sector.
  EXPECT_GE(v.disk.largestWrite, 64u);

  const std::string listing = fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Tree(work / "out"), Tree(src));
  // The label entry is still in the root.
  EXPECT_NE(listing.find("Volume in drive : is KVXTEST"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(, FolderCopyKinds,
                         ::testing::Values(KindCase{"Fat12", 4000, FatKind::Fat12},
                                           KindCase{"Fat16", 20000, FatKind::Fat16},
                                           KindCase{"Fat32", 4194304 + 1000, FatKind::Fat32}),
                         [](const auto& info) { return std::string(info.param.name); });

// FAT32 keeps its FSInfo summary: free clusters and where to look next.
TEST(FolderCopy, Fat32SummaryCountsTheClustersTaken) {
  ScratchDir work;
  Write(work / "src" / "a.bin", Noise(40000, 3));
  Volume v(4194304 + 1000);
  const FatLayout& l = v.fat.layout();
  const std::uint32_t before = GetLe32(v.disk.at(kPartitionStart + 1) + 488);
  ASSERT_TRUE(CopyAll(v.disk, {work / "src"}).ok());
  const std::uint32_t clusterBytes = l.sectorsPerCluster * 512u;
  EXPECT_EQ(GetLe32(v.disk.at(kPartitionStart + 1) + 488),
            before - (40000 + clusterBytes - 1) / clusterBytes);
  EXPECT_GT(GetLe32(v.disk.at(kPartitionStart + 1) + 492), 2u);
}

// A second tree merges into the first: same folder, a file replaced.
TEST(FolderCopy, SecondTreeMergesFoldersAndReplacesFiles) {
  ScratchDir work;
  Write(work / "a" / "shared" / "one.txt", "first");
  Write(work / "a" / "same.txt", "old contents, longer than the new");
  Write(work / "b" / "Shared" / "two.txt", "second");
  Write(work / "b" / "same.txt", "new");
  Volume v(20000);
  ASSERT_TRUE(CopyAll(v.disk, {work / "a", work / "b"}).ok());
  fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Read(work / "out" / "shared" / "one.txt"), "first");
  EXPECT_EQ(Read(work / "out" / "shared" / "two.txt"), "second");
  EXPECT_EQ(Read(work / "out" / "same.txt"), "new");
}

// Running out of room ends the copy with a clear reason; what was copied
// before stays and the volume stays consistent.
TEST(FolderCopy, FullRootAndFullVolumeAreReportedAndLeaveAConsistentVolume) {
  struct Case {
    const char* name;
    std::uint32_t sectors;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"FAT16 root of 1024 entries", 20000,
       [](const fs::path& src) {
         Write(src / "a.txt", "a");
         for (int i = 0; i < 1100; ++i) Write(src / ("F" + std::to_string(i) + ".TXT"), "");
       },
       "the root folder is full"},
      {"file larger than the volume", 400,
       [](const fs::path& src) {
         Write(src / "a.txt", "a");
         Write(src / "huge.bin", Noise(1 << 20, 4));
       },
       "the volume is full"},
      {"files that fill the volume", 400,
       [](const fs::path& src) {
         for (int i = 0; i < 6; ++i)
           Write(src / ("part" + std::to_string(i) + ".bin"), Noise(40000, 5));
       },
       "the volume is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir work;
    c.make(work / "src");
    Volume v(c.sectors);
    const FolderCopyResult r = CopyAll(v.disk, {work / "src"});
    EXPECT_FALSE(r.stopped);
    EXPECT_NE(r.problem.find(c.reason), std::string::npos) << r.problem;
    fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
    // Every file that arrived arrived whole.
    for (const auto& [path, bytes] : Tree(work / "out"))
      EXPECT_EQ(bytes, Read(work / "src" / path)) << path;
  }
}

TEST(FolderCopy, StopEndsTheCopyBetweenBatchesWithAConsistentVolume) {
  ScratchDir work;
  Write(work / "src" / "a.txt", "a");
  Write(work / "src" / "b.bin", Noise(600 * 1024, 6));
  Volume v(20000);
  int polls = 0;
  const FolderCopyResult r = CopyAll(v.disk, {work / "src"}, nullptr, [&] { return ++polls > 3; });
  EXPECT_TRUE(r.stopped);
  fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Read(work / "out" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(work / "out" / "b.bin"));
}

// A source file that cannot be read becomes an empty file; names FAT
// cannot hold end the copy with the name.
TEST(FolderCopy, UnreadableSourceGivesAnEmptyFileAndForbiddenNamesAreNamed) {
  ScratchDir work;
  Write(work / "src" / "ok.txt", "ok");
  fs::create_symlink(work / "nowhere", work / "src" / "dangling");
  Volume v(4000);
  ASSERT_TRUE(CopyAll(v.disk, {work / "src"}).ok());
  fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Read(work / "out" / "dangling"), "");

  Write(work / "bad" / "a:b.txt", "x");
  Volume w(4000);
  const FolderCopyResult r = CopyAll(w.disk, {work / "bad"});
  EXPECT_NE(r.problem.find("\"a:b.txt\""), std::string::npos) << r.problem;
}

// A disk whose boot area is not a volume this copy understands is refused
// with a reason before anything is written.
TEST(FolderCopy, DamagedOrForeignBootAreaIsRefusedWithAReason) {
  struct Case {
    const char* name;
    std::uint32_t sectors;
    std::function<void(MemoryDisk&)> damage;
    const char* reason;
  };
  constexpr std::uint32_t B = kPartitionStart;
  const Case cases[] = {
      {"blank disk", 4000, [](MemoryDisk& d) { std::memset(d.at(0), 0, 512); },
       "no boot signature"},
      {"foreign partition", 4000, [](MemoryDisk& d) { d.at(0)[446 + 4] = 0x83; }, "type 0x83"},
      {"boot sector wiped", 4000, [](MemoryDisk& d) { std::memset(d.at(B), 0, 512); },
       "no boot signature"},
      {"4096-byte sectors", 4000, [](MemoryDisk& d) { PutLe16(d.at(B) + 11, 4096); },
       "4096 bytes per sector"},
      {"3 sectors per cluster", 20000, [](MemoryDisk& d) { d.at(B)[13] = 3; },
       "3 sectors per cluster"},
      {"no FATs", 4000, [](MemoryDisk& d) { d.at(B)[16] = 0; }, "0 FATs"},
      // Read as a FAT32 size then, which the FAT16 boot sector fills with
      // its drive number and signature.
      {"FAT16 size of 0", 20000, [](MemoryDisk& d) { PutLe16(d.at(B) + 22, 0); },
       "no room for data"},
      {"volume past its partition", 20000,
       [](MemoryDisk& d) {
         PutLe16(d.at(B) + 19, 0);
         PutLe32(d.at(B) + 32, 0x7FFFFFFF);
       },
       "larger than its partition"},
      {"FAT too small", 20000, [](MemoryDisk& d) { PutLe16(d.at(B) + 22, 2); },
       "too small for its clusters"},
      {"FAT32 root outside", 4194304 + 1000,
       [](MemoryDisk& d) { PutLe32(d.at(B) + 44, 0x0FFFFFF0); }, "root directory's cluster"},
      {"no reserved sectors", 4000, [](MemoryDisk& d) { PutLe16(d.at(B) + 14, 0); },
       "no reserved sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir work;
    Write(work / "src" / "a.txt", "a");
    Volume v(c.sectors);
    c.damage(v.disk);
    const int writesBefore = v.disk.writes;
    FatFolderCopy copy(v.disk, {});
    const std::string problem = copy.open();
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_FALSE(copy.copy(work / "src").ok());
    EXPECT_EQ(copy.finish(), "");
    EXPECT_EQ(v.disk.writes, writesBefore);
  }
}

// A root directory whose sub-folder entry points out of the volume: the
// merge reports the broken chain instead of following it.
TEST(FolderCopy, BrokenFolderChainOnTheVolumeIsReported) {
  ScratchDir work;
  Write(work / "a" / "dir" / "x.txt", "x");
  Volume v(20000);
  ASSERT_TRUE(CopyAll(v.disk, {work / "a"}).ok());
  // The entry of "DIR" in the root: find it and point it past the volume.
  const FatLayout& l = v.fat.layout();
  std::uint8_t* root = v.disk.at(kPartitionStart + l.firstRootSector);
  bool patched = false;
  for (int i = 0; i < 16; ++i)
    if (std::memcmp(root + 32 * i, "DIR        ", 11) == 0) {
      PutLe16(root + 32 * i + 26, 0xFFF0);
      patched = true;
    }
  ASSERT_TRUE(patched);
  const FolderCopyResult r = CopyAll(v.disk, {work / "a"});
  EXPECT_NE(r.problem.find("chain"), std::string::npos) << r.problem;
}

TEST(FatNames, ShortNamesFollowTheBasisAndTailRules) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    const char* shortName;  // 11 bytes
    bool needsLongName;
  };
  const Case cases[] = {
      {"README.TXT", {}, "README  TXT", false},
      {"readme.txt", {}, "README  TXT", true},
      {"readme.txt", {"README  TXT"}, "README~1TXT", true},
      {"A long file name.html", {}, "ALONGF~1HTM", true},
      {"A long file name.html", {"ALONGF~1HTM", "ALONGF~2HTM"}, "ALONGF~3HTM", true},
      {".bashrc", {}, "BASHRC~1   ", true},
      {"a+b[1].c", {}, "A_B_1_~1C  ", true},
      {"archive.tar.gz", {}, "ARCHIV~1GZ ", true},
      {"caf\xC3\xA9.txt", {}, "CAF_~1  TXT", true},
      {"NOEXT", {}, "NOEXT      ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const auto name = LongNameOf(c.name, problem);
    ASSERT_TRUE(name) << problem;
    const auto choice = ChooseShortName(*name, [&](const ShortName& n) {
      for (const auto& t : c.taken)
        if (std::memcmp(n.data(), t.data(), 11) == 0) return true;
      return false;
    });
    ASSERT_TRUE(choice);
    EXPECT_EQ(std::string(choice->name.begin(), choice->name.end()), c.shortName);
    EXPECT_EQ(choice->needsLongName, c.needsLongName);
  }
}

TEST(FatNames, LongNamesAreUtf16WithoutTrailingDotsAndRefuseWhatFatForbids) {
  std::string problem;
  EXPECT_EQ(LongNameOf("caf\xC3\xA9.", problem), u"caf\u00e9");
  EXPECT_EQ(LongNameOf("\xF0\x9F\x98\x80", problem), u"\U0001F600");
  EXPECT_EQ(LongNameOf("bad\xFF", problem), u"bad\u00ff");  // not UTF-8: the byte's own value
  for (const std::string& bad :
       std::vector<std::string>{"a:b", "a*", "q?", "p|q", "...", std::string(256, 'x')}) {
    problem.clear();
    EXPECT_FALSE(LongNameOf(bad, problem)) << bad;
    EXPECT_FALSE(problem.empty());
  }
}

}  // namespace
}  // namespace kvx::fat

// The direct folder copy into a FAT volume built by the station's own FAT
// builder, on a disk in memory; every result is checked with fsck.fat and
// read back with mtools.
#include "fat/fat_folder_copy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>

#include "core/byte_order.h"
#include "fat/fat_access.h"
#include "fat/fat_copy_test_support.h"
#include "fat/fat_directory.h"
#include "fat/fat_names.h"
#include "fat/source_refusal_cases.h"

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

// A source file that cannot be read (here a pipe, which must not block the
// copy either) becomes an empty file; names FAT cannot hold end the copy
// with the name.
TEST(FolderCopy, UnreadableSourceGivesAnEmptyFileAndForbiddenNamesAreNamed) {
  ScratchDir work;
  Write(work / "src" / "ok.txt", "ok");
  ASSERT_EQ(::mkfifo((work / "src" / "pipe").c_str(), 0600), 0);
  Volume v(4000);
  ASSERT_TRUE(CopyAll(v.disk, {work / "src"}).ok());
  fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Read(work / "out" / "pipe"), "");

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

// A boot sector (or partition) that claims more sectors than the disk holds
// is refused at open, naming the figures, before its FAT is read or
// searched: a damaged sector could claim 268 million clusters.
TEST(FolderCopy, VolumeLargerThanTheDiskIsRefusedNamingTheFigures) {
  struct Case {
    const char* name;
    std::uint32_t sectors;
    std::function<void(MemoryDisk&)> damage;
    std::vector<std::string> said;
  };
  constexpr std::uint32_t B = kPartitionStart;
  // The volume moved to sector 0 (no partition table in front of it), its
  // FSInfo summary with it, so nothing but the disk's size bounds it.
  auto unpartitioned = [](MemoryDisk& d) {
    std::memcpy(d.at(0), d.at(B), 512);
    std::memcpy(d.at(1), d.at(B + 1), 512);
  };
  constexpr std::uint32_t kFat32Disk = 4194304 + 1000, kFat16Disk = 20000;
  const Case cases[] = {
      {"FAT32 of 268 million clusters", kFat32Disk,
       [&](MemoryDisk& d) {
         unpartitioned(d);
         d.at(0)[13] = 8;
         d.at(0)[16] = 1;
         PutLe32(d.at(0) + 32, 0x7FFFFFF0);  // total sectors
         PutLe32(d.at(0) + 36, 0x00200000);  // sectors per FAT
       },
       {"claims 2147483632 sectors", "clusters of 8 sectors", "from sector 0",
        "holds only 4195304 sectors"}},
      {"FATs reaching past the disk", kFat32Disk,
       [&](MemoryDisk& d) {
         unpartitioned(d);
         d.at(0)[13] = 8;
         d.at(0)[16] = 2;
         PutLe32(d.at(0) + 32, 0x7FFFFFF0);
         PutLe32(d.at(0) + 36, 0x01000000);
       },
       {"2 FATs of 16777216 sectors", "holds only 4195304 sectors"}},
      {"FAT16 larger than the disk", kFat16Disk,
       [&](MemoryDisk& d) {
         unpartitioned(d);
         d.at(0)[13] = 16;
         PutLe16(d.at(0) + 19, 0);
         PutLe32(d.at(0) + 32, 524288);
         PutLe16(d.at(0) + 22, 130);
       },
       {"claims 524288 sectors", "clusters of 16 sectors", "holds only 20000 sectors"}},
      {"partition larger than the disk", kFat16Disk,
       [&](MemoryDisk& d) { PutLe32(d.at(0) + 446 + 12, 0x00FFFFFF); },
       {"first partition claims 16777215 sectors from sector 32", "holds only 20000 sectors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v(c.sectors);
    c.damage(v.disk);
    const int writesBefore = v.disk.writes;
    FatFolderCopy copy(v.disk, {});
    const std::string problem = copy.open();
    for (const std::string& s : c.said) EXPECT_NE(problem.find(s), std::string::npos) << problem;
    EXPECT_EQ(copy.finish(), "");
    EXPECT_EQ(v.disk.writes, writesBefore);
  }
}

// Sets a FAT32 entry in every FAT of the disk's volume.
void SetFat32(Volume& v, std::uint32_t cluster, std::uint32_t value) {
  const FatLayout& l = v.fat.layout();
  for (std::uint32_t f = 0; f < l.fatCount; ++f) {
    const std::uint32_t sector =
        kPartitionStart + l.reservedSectors + f * l.fatSectors + cluster * 4 / 512;
    PutLe32(v.disk.at(sector) + cluster * 4 % 512, value);
  }
}

// A chain that loops is found after a few times its own length of links,
// however many clusters the volume has, and is given back with each of its
// clusters once.
TEST(FolderCopy, ClusterLoopIsFoundWithinTheChainsOwnLength) {
  struct Case {
    const char* name;
    std::uint32_t tail, loop;  // clusters before the loop, clusters in it
  };
  const Case cases[] = {
      {"cluster pointing at itself", 0, 1},
      {"loop of three", 0, 3},
      {"long tail into a short loop", 5000, 7},
      {"short tail into a long loop", 3, 20000},
      {"back to the first cluster", 0, 4096},
  };
  Volume v(4194304 + 1000);
  std::uint32_t base = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t length = c.tail + c.loop;
    for (std::uint32_t k = 0; k + 1 < length; ++k) SetFat32(v, base + k, base + k + 1);
    SetFat32(v, base + length - 1, base + c.tail);
    FatAccess fat(v.disk);
    ASSERT_EQ(fat.open(), "");
    ASSERT_GT(fat.geometry().clusterCount, 500000u);
    std::vector<std::uint32_t> out;
    const std::string problem = fat.chain(base, out);
    EXPECT_NE(problem.find("loop"), std::string::npos) << problem;
    EXPECT_NE(problem.find(std::to_string(c.loop) + " clusters round"), std::string::npos)
        << problem;
    ASSERT_EQ(out.size(), length);
    for (std::uint32_t k = 0; k < length; ++k) EXPECT_EQ(out[k], base + k);
    EXPECT_LE(fat.chainSteps(), 3u * length + 2);
    base += length + 1000;
  }
}

// A file on the volume whose chain loops is replaced: its clusters are freed
// once each (the walk stops at the length its size gives), the free-cluster
// summary stays true and the volume consistent. A looping root folder ends
// the copy, naming it.
TEST(FolderCopy, LoopingChainsOnTheVolumeAreBoundedAndNamed) {
  ScratchDir work;
  Volume v(4194304 + 1000);
  const std::uint32_t cb = v.fat.layout().sectorsPerCluster * 512u;
  Write(work / "a" / "same.bin", Noise(2 * cb, 7));
  Write(work / "b" / "same.bin", "new");
  const std::uint32_t freeAtStart = GetLe32(v.disk.at(kPartitionStart + 1) + 488);
  ASSERT_TRUE(CopyAll(v.disk, {work / "a"}).ok());
  std::vector<std::uint32_t> clusters;
  {
    FatAccess fat(v.disk);
    ASSERT_EQ(fat.open(), "");
    std::string problem;
    auto root = FatDirectory::Root(fat, problem);
    ASSERT_TRUE(root) << problem;
    const auto entry = root->find(u"same.bin");
    ASSERT_TRUE(entry);
    ASSERT_EQ(fat.chain(entry->firstCluster, clusters), "");
    ASSERT_EQ(clusters.size(), 2u);
  }
  SetFat32(v, clusters[1], clusters[0]);
  ASSERT_TRUE(CopyAll(v.disk, {work / "b"}).ok());
  EXPECT_EQ(GetLe32(v.disk.at(kPartitionStart + 1) + 488), freeAtStart - 1);
  fattest::CheckAndExtract(v.disk, v.fat, work / "", work / "out");
  EXPECT_EQ(Read(work / "out" / "same.bin"), "new");

  SetFat32(v, 2, 2);  // the root folder's cluster
  const FolderCopyResult r = CopyAll(v.disk, {work / "b"});
  EXPECT_NE(r.problem.find("the root folder"), std::string::npos) << r.problem;
  EXPECT_NE(r.problem.find("loop"), std::string::npos) << r.problem;
}

// Symbolic links (wherever they point) and names Windows cannot open are
// refused, named; nothing from outside the folder reaches the disk.
TEST(FolderCopy, LinksAndNamesWindowsCannotOpenAreRefusedNamingThem) {
  for (const auto& c : fattest::RefusedSources()) {
    SCOPED_TRACE(c.name);
    ScratchDir work;
    const fs::path src = fattest::LayOut(c, work / "");
    Volume v(4000);
    const FolderCopyResult r = CopyAll(v.disk, {src});
    EXPECT_FALSE(r.ok());
    for (const std::string& s : c.said) EXPECT_NE(r.problem.find(s), std::string::npos) << r.problem;
    // Not a byte of what lies outside is on the disk.
    v.disk.save(work / "disk.img", 0, 4000);
    EXPECT_EQ(Read(work / "disk.img").find("secret"), std::string::npos);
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

// What Windows cannot open, and what it can.
TEST(FatNames, NamesWindowsCannotOpenAreToldWhy) {
  struct Case {
    const char* name;
    const char* why;  // nullptr: accepted
  };
  const Case cases[] = {
      {"CON", "device name CON"},
      {"con", "device name CON"},
      {"Con.txt", "device name CON"},
      {"CON .txt", "device name CON"},
      {"prn.tar.gz", "device name PRN"},
      {"AUX", "device name AUX"},
      {"nul.", "ends with a dot"},
      {"NUL.log", "device name NUL"},
      {"COM0", "device name COM0"},
      {"com9.bin", "device name COM9"},
      {"COM\xC2\xB9", "device name COM"},
      {"LPT1", "device name LPT1"},
      {"lpt5.doc", "device name LPT5"},
      {"CONIN$", "device name CONIN$"},
      {"conout$.x", "device name CONOUT$"},
      {"trailing space ", "ends with a blank"},
      {"trailing dot.", "ends with a dot"},
      {"dots...", "ends with a dot"},
      {"a:b", "character ':'"},
      {"a*b", "character '*'"},
      {"a?b", "character '?'"},
      {"a<b", "character '<'"},
      {"a>b", "character '>'"},
      {"a|b", "character '|'"},
      {"a\"b", "character '\"'"},
      {"a\\b", "character '\\'"},
      {"bell\x07", "control character 0x07"},
      {"new\nline", "control character 0x0A"},
      {"CONSOLE", nullptr},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"xcon", nullptr},
      {"con_x.txt", nullptr},
      {"file.con", nullptr},
      {" leading blank", nullptr},
      {".hidden", nullptr},
      {"caf\xC3\xA9.txt", nullptr},
      {"read me.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = WindowsNameProblem(c.name);
    if (c.why == nullptr)
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace kvx::fat

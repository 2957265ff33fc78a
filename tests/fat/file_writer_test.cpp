/*
 * Tests the code that writes each zone's file system to a disk and copies a folder tree onto a
 * mounted volume. LogicalDisk plays the device: it stores every WRITE(10) in a map keyed by LBA,
 * logs each write, answers reads from that map, and can flip a byte in a read or fail a write. The
 * fixture builds a Station around that disk and works through port 0's record. Each test sets
 * record fields, makes a job, then calls WriteFileSystems or CopyTree. It then checks the sector
 * map, the record's sector counts or the display.
 */
#include "fat/file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/port_records.h"
#include "engine/station.h"
#include "fat/fat_volume.h"
#include "fat/source_refusal_cases.h"

namespace kvx {
namespace {
namespace fs = std::filesystem;

// A logical disk answering READ(10)/WRITE(10); can corrupt or fail.
class LogicalDisk : public DeviceAccess {
 public:
  // A sector missing from the map reads back as zeros, so sectors never written and holes in an
  // image look the same.
  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors;
  // One entry per WRITE(10), in call order, with the sector count taken as length / 512.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // (lba, sectors)
  // Each read spends one of these and flips bit 0x40 of the byte at length / 2, so a value of 4
  // spoils exactly the next four reads.
  int corruptReads = 0;   // reads that come back with one byte flipped
  // When non-zero, every WRITE(10) returns this value and stores nothing; reads are not affected.
  ScsiResult failWrites = 0;

  DeviceHandle open(const std::string&) override { return 1; }
  void close(DeviceHandle) override {}
  // The opcode is the only thing that tells a write from a read, and every other opcode is served
  // as a read. The transfer size comes from `length`, not from the CDB.
  ScsiResult send(DataDirection, DeviceHandle, const Cdb& c, void* buffer, std::uint32_t length,
                  std::uint8_t, std::uint32_t) override {
    // The LBA is big-endian in CDB bytes 2 to 5.
    const std::uint32_t lba = std::uint32_t(c[2] << 24 | c[3] << 16 | c[4] << 8 | c[5]);
    auto* data = static_cast<std::uint8_t*>(buffer);
    if (c[0] == op::kWrite10) {
      if (failWrites) return failWrites;
      writes.push_back({lba, length / 512});
      for (std::uint32_t k = 0; k < length / 512; ++k)
        sectors[lba + k].assign(data + k * 512, data + k * 512 + 512);
      return 0;
    }
    // The buffer is filled whole sector by whole sector, so a length that is not a multiple of 512
    // leaves its tail untouched.
    for (std::uint32_t k = 0; k < length / 512; ++k) {
      auto it = sectors.find(lba + k);
      if (it == sectors.end())
        std::fill(data + k * 512, data + k * 512 + 512, 0);
      else
        std::copy(it->second.begin(), it->second.end(), data + k * 512);
    }
    // The flip comes after the buffer is filled, so it lands in the data the caller checks.
    if (corruptReads > 0) {
      --corruptReads;
      data[length / 2] ^= 0x40;
    }
    return 0;
  }
};

// A production sequence whose two steps return 0 at once, for building the Station.
class NoSequence : public ProductionSequence {
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

class FileWriterTest : public ::testing::Test {
 protected:
  // Handle 1 matches what LogicalDisk::open returns. With Running set to 1 the writes go ahead;
  // tests clear it to get a cancel. The scratch folder is named after the process id and emptied
  // first.
  FileWriterTest() {
    rec().hDevice = 1;
    rec().Running = 1;
    tmp = fs::temp_directory_path() / ("kvx-fw-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
  }
  ~FileWriterTest() override { fs::remove_all(tmp); }
  // Changes made to this record after job() still reach WriteFileSystems, as the cancel check
  // shows.
  FORMATINFO& rec() { return PortRecords::Of(station, 0); }
  PortJob job() { return PortRecords::JobOf(station, 0, rec()); }
  // Copies raw bytes with no terminator. The tests put zone labels at 116 and 684 and an image
  // path at 131.
  void setText(std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), rec().Settings.begin() + std::ptrdiff_t(at));
  }

  // These are declared before station, so they are built before it and destroyed after it.
  LogicalDisk disk;
  NoSequence sequence;
  FixedAnswerOperator op{true};
  Station station{disk, sequence, op, Language::English};
  fs::path tmp;
};

// Zone 0 has 8191 sectors, zone 1 has none, zone 2 has 20479. Zone 2's image starts at 8191, and
// the private record goes at 8191 + 20479 = 28670.
TEST_F(FileWriterTest, ZonesLandAtTheirSectorsAndTheRecordBehindThem) {
  rec().Zone0Sectors = 8191;
  rec().Zone2Sectors = 20479;
  rec().FixedSectors = rec().DiskSectors = 8191 + 20479;
  rec().SerialText = "0123456789ABCDEF";
  setText(116, "ZONE0");
  setText(684, "ZONE2");
  FileSystemInputs in;
  in.activeZoneCount = 2;
  in.privatePassword = "secret";
  in.privateRecordBytes = {1, 2, 3, 4};
  auto j = job();
  ASSERT_EQ(WriteFileSystems(j, in), 0);
  // The same volumes are built independently for comparison. Sector 32 of each image is its boot
  // sector, after the 32-sector MBR area.
  fat::TFAT z0({8191, 0, "ZONE0", {}}), z2({20479, 0, "ZONE2", {}});
  ASSERT_EQ(z0.Build(), fat::FatError::kNone);
  ASSERT_EQ(z2.Build(), fat::FatError::kNone);
  // Zone 0's image at 0, zone 1 skipped, zone 2's at 8191, the record after it.
  EXPECT_EQ(disk.writes.front().first, 0u);
  std::vector<std::uint8_t> expected(512);
  z2.ReadSectors(32, expected);
  EXPECT_EQ(disk.sectors.at(8191 + 32), expected) << "zone 2's boot sector";
  z0.ReadSectors(32, expected);
  EXPECT_EQ(disk.sectors.at(32), expected);
  const auto record = PrivateZoneRecord(in, rec().SerialText);
  // The record is the last write: 2 sectors. Only its first 512 bytes are compared.
  EXPECT_EQ(disk.writes.back(), (std::pair<std::uint32_t, std::uint32_t>{8191 + 20479, 2}));
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 512, disk.sectors.at(8191 + 20479).begin()));
  // Both images' sectors come off the fixed count, and the disk count is set to match.
  EXPECT_EQ(rec().FixedSectors, 8191u + 20479 - z0.imageSectors() - z2.imageSectors());
  EXPECT_EQ(rec().DiskSectors, rec().FixedSectors);
}

TEST_F(FileWriterTest, PrivateRecordScramble) {
  FileSystemInputs in;
  in.privatePassword = "ABCDEFGHIJKLMNOP";
  in.privateRecordBytes = {9, 8, 7, 6};
  in.scramblePrivateRecord = false;
  const auto plain = PrivateZoneRecord(in, "SERIAL");
  // In plain form the password takes bytes 0 to 15, its NUL byte 16, and the record bytes start at
  // 67.
  EXPECT_EQ(plain[15], 'P');
  EXPECT_EQ(plain[16], 0) << "the password's NUL";
  EXPECT_EQ(plain[67], 9);
  EXPECT_EQ(plain[70], 6);
  // Scrambled, each byte is XORed with the serial text's byte at the same index, e.g. byte 5 is
  // 'F' ^ 'L'. From byte 17 the key starts over at the serial's first character.
  in.scramblePrivateRecord = true;
  const auto s = PrivateZoneRecord(in, "SERIAL");
  EXPECT_EQ(s[0], 'A' ^ 'S');
  EXPECT_EQ(s[5], 'F' ^ 'L');
  EXPECT_EQ(s[6], 'G') << "past the serial text the key is 0";
  EXPECT_EQ(s[16], 0) << "byte 16 is never scrambled";
  EXPECT_EQ(s[17], 0 ^ 'S');
  EXPECT_EQ(s[67], 9) << "bytes past 40 are not scrambled";
}

TEST_F(FileWriterTest, CdromZoneWritesTheImageUnchangedAndSubtractsNothing) {
  const auto iso = tmp / "disk.iso";
  // 197608 bytes, or 386 sectors, with the last one partial. Each byte is i * 13, so a misplaced
  // offset shows.
  std::vector<std::uint8_t> content(3 * 65536 + 1000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 13);
  std::ofstream(iso, std::ios::binary).write(reinterpret_cast<char*>(content.data()),
                                             std::streamsize(content.size()));
  rec().Settings[115] = 0x85;
  setText(131, iso.string());
  rec().Zone0Sectors = 4095;
  rec().FixedSectors = rec().DiskSectors = 9000;
  rec().ZoneOverflow = 1;
  auto j = job();
  ASSERT_EQ(WriteFileSystems(j, {}), 0);
  // The last sector is compared only up to the end of the image.
  for (std::size_t s = 0; s < (content.size() + 511) / 512; ++s) {
    const auto& got = disk.sectors.at(std::uint32_t(s));
    for (std::size_t b = 0; b < 512 && s * 512 + b < content.size(); ++b)
      ASSERT_EQ(got[b], content[s * 512 + b]) << s << ":" << b;
  }
  EXPECT_EQ(rec().FixedSectors, 9000u);
  EXPECT_EQ(rec().DiskSectors, 9000u);
  EXPECT_EQ(disk.writes.size(), 4u) << "no private record with an overflowed zone";

  // The NULs end the text inside Settings, since setText writes no terminator.
  setText(131, (tmp / "missing.iso").string() + std::string(20, '\0'));
  EXPECT_EQ(WriteFileSystems(j, {}), msg::kOpenFileError);
  EXPECT_EQ(station.display(0).snapshot().text, "Open file error ");
}

// Order matters here. Four spoiled verifies still succeed on the fifth try, and five fail with a
// red bar. A failed write returns its sense value unchanged. failWrites is cleared before the
// cancel check, so that kCancel, with a purple bar, is the result being reported.
TEST_F(FileWriterTest, VerifyFailuresRetryFiveTimesThenReport) {
  rec().Zone0Sectors = 8191;
  rec().FixedSectors = rec().DiskSectors = 8191;
  rec().ZoneOverflow = 1;
  auto j = job();
  disk.corruptReads = 4;
  EXPECT_EQ(WriteFileSystems(j, {}), 0) << "the fifth attempt succeeds";
  disk.corruptReads = 5;
  EXPECT_EQ(WriteFileSystems(j, {}), msg::kFileVerifyError);
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Red);
  disk.failWrites = PackSense(3, 0x0C, 0);
  EXPECT_EQ(WriteFileSystems(j, {}), PackSense(3, 0x0C, 0));
  disk.failWrites = 0;
  rec().Running = 0;
  EXPECT_EQ(WriteFileSystems(j, {}), msg::kCancel);
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Purple);
}

// A zone whose fixed size did not fit gets its volume over the capped size
// the system information gives it, and zone 0 never reaches into zone 1.
TEST_F(FileWriterTest, VolumesOfZonesThatDidNotFitStayInTheirPlaces) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 3> recorded;
    std::uint32_t zone0Cap;
    std::uint8_t flags325, flags326;
    std::uint32_t zone1Cap;
    // Each is the start plus the count from the first partition entry (bytes 454 and 458) of the
    // zone's first sector.
    std::array<std::uint32_t, 3> partitionEnds;  // zone-relative; 0: no volume
  };
  const Case cases[] = {
      // A 2 GiB fixed zone 0 on a 15360-sector disk: built over 15358.
      {"zone 0 did not fit", {4194303, 0, 0}, 15358, 4, 0, 0, {15357, 0, 0}},
      // Zone 1's fixed size did not fit: zone 0 over its 8191 sectors (its
      // share before the cut was 8195), zone 1 over its capped size.
      {"zone 1 did not fit", {8191, 204799, 0}, 8195, 0, 4, 20000, {8190, 19999, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so a zone's MBR left over from the earlier case cannot satisfy a check.
    disk.sectors.clear();
    rec().Zone0Sectors = c.recorded[0];
    rec().Zone1Sectors = c.recorded[1];
    rec().Zone2Sectors = c.recorded[2];
    rec().Zone0CapSectors = c.zone0Cap;
    rec().SysInfo[325] = c.flags325;
    rec().SysInfo[326] = c.flags326;
    rec().Zone1CapSectors = c.zone1Cap;
    rec().ZoneOverflow = 1;
    rec().FixedSectors = rec().DiskSectors = 15360;
    auto j = job();
    ASSERT_EQ(WriteFileSystems(j, {}), 0);
    // Zones start at the sum of the recorded sizes before them, not the capped ones. For example,
    // zone 1 starts at 8191 in the second case.
    const std::uint32_t firsts[3] = {0, c.recorded[0], c.recorded[0] + c.recorded[1]};
    for (std::size_t z = 0; z < 3; ++z) {
      if (c.partitionEnds[z] == 0) continue;
      const auto& mbr = disk.sectors.at(firsts[z]);
      auto le32 = [&](std::size_t at) {
        return mbr[at] | mbr[at + 1] << 8 | mbr[at + 2] << 16 | std::uint32_t(mbr[at + 3]) << 24;
      };
      const std::uint32_t start = le32(454), count = le32(458);
      EXPECT_EQ(start + count, c.partitionEnds[z]) << "zone " << z;
    }
  }
}

// Fifteen sectors is too small for any FAT layout, so the call returns -1 and the bar turns red.
TEST_F(FileWriterTest, ZoneTooSmallForAnyFatIsAFailure) {
  rec().Zone0Sectors = 15;
  auto j = job();
  EXPECT_EQ(WriteFileSystems(j, {}), -1);
  EXPECT_EQ(station.display(0).snapshot().colour, BarColour::Red);
}

TEST_F(FileWriterTest, CopyTreeRecreatesFoldersAndFiles) {
  const auto src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src / "a" / "b");
  std::ofstream(src / "top.txt") << "top";
  std::ofstream(src / "a" / "b" / "deep.bin") << std::string(300000, 'x');
  fs::create_directories(dst);
  auto j = job();
  ASSERT_TRUE(CopyTree(j, src, dst, std::chrono::milliseconds(1)));
  EXPECT_EQ(fs::file_size(dst / "a" / "b" / "deep.bin"), 300000u);
  std::ifstream top(dst / "top.txt");
  std::string t;
  top >> t;
  EXPECT_EQ(t, "top");

  // The three failures are a missing source, a missing destination volume, and a cleared Running
  // flag.
  EXPECT_FALSE(CopyTree(j, tmp / "nope", dst, std::chrono::milliseconds(1)));
  EXPECT_FALSE(CopyTree(j, src, tmp / "no-volume", std::chrono::milliseconds(1)))
      << "a volume that is not there";
  rec().Running = 0;
  fs::create_directories(dst);
  EXPECT_FALSE(CopyTree(j, src, dst, std::chrono::milliseconds(1)));
}

// The copy onto a mounted volume walks the source as the copy through the
// device does: links (wherever they point) and names Windows cannot open
// are refused, named, and nothing from outside the folder is copied.
TEST_F(FileWriterTest, CopyTreeRefusesLinksAndNamesWindowsCannotOpen) {
  // Each case is laid out fresh under a root that is emptied first. The copy must fail, its
  // problem text must name every expected string, and nothing copied may be a link or read
  // "secret".
  for (const auto& c : fat::fattest::RefusedSources()) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp / "refused";
    fs::remove_all(root);
    const fs::path src = fat::fattest::LayOut(c, root), dst = root / "dst";
    fs::create_directories(dst);
    auto j = job();
    const TreeCopyResult r = CopyTree(j, src, dst, std::chrono::milliseconds(1));
    EXPECT_FALSE(r);
    for (const std::string& s : c.said) EXPECT_NE(r.problem.find(s), std::string::npos) << r.problem;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        std::string bytes;
        in >> bytes;
        EXPECT_NE(bytes, "secret") << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace kvx

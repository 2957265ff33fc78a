/*
 * Tests three layers of the device I/O. First, packing SCSI sense data into a ScsiResult and
 * sorting each result into a kind. Second, SgTransport with its ioctl replaced by ScriptedIoctl,
 * which plays back the IoctlScript that gScript points at. Third, DeviceRouter, which sends each
 * path or handle to the backend registered for its prefix. Each SgTransport test sets gScript
 * before building the transport and resets it to null at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/device_router.h"
#include "device/scsi.h"
#include "platform/linux/sg_transport.h"
#include "support/fake_transport.h"

namespace kvx {
namespace {

// Fixed-format sense: key at byte 2, ASC at 12, ASCQ at 13, packed as key<<16 | ASC<<8 | ASCQ.
// Here 3, 0x11, 0x00 gives 0x31100, which is 200960.
TEST(ScsiResultFromSense, FixedAndDescriptorFormats) {
  std::uint8_t fixed[24] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
  EXPECT_EQ(ScsiResultFromSense(fixed), 0x31100);
  EXPECT_EQ(ScsiResultFromSense(fixed), 200960);
  // Only the low nibble of byte 2 is the key, so 0x83 still packs as key 3.
  fixed[2] = 0x83;  // filemark/EOM/ILI bits are dropped
  EXPECT_EQ(ScsiResultFromSense(fixed), 0x31100);
  // Descriptor format (0x72) keeps key, ASC and ASCQ in bytes 1 to 3: 5, 0x24, 0x01 gives 0x52401.
  const std::uint8_t descriptor[8] = {0x72, 0x05, 0x24, 0x01};
  EXPECT_EQ(ScsiResultFromSense(descriptor), 0x52401);
  // Empty sense packs to 0.
  EXPECT_EQ(ScsiResultFromSense({}), 0);
  // NO SENSE and RECOVERED ERROR report no failure: never packed, so that a
  // small result is always an errno value (PackSense(0, 0, 5) would be EIO).
  const std::uint8_t noSense[18] = {0x70, 0, 0x00, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x05};
  EXPECT_EQ(ScsiResultFromSense(noSense), 0);
  const std::uint8_t recovered[8] = {0x72, 0x01, 0x17, 0x01};
  EXPECT_EQ(ScsiResultFromSense(recovered), 0);
  // The key stays readable even though the packed result is 0.
  EXPECT_EQ(SenseKeyOf(recovered), sense::kRecoveredError);
}

// Results come in four kinds. 0 is Good, kRefusedToSend is Refused, and errno values are System.
// Packed sense is Sense, including the largest key 0x0F with ASC and ASCQ 0xFF.
TEST(ScsiResultKind, EveryResultHasOneKind) {
  const struct {
    ScsiResult result;
    ScsiResultKind kind;
  } cases[] = {
      {0, ScsiResultKind::Good},
      {kRefusedToSend, ScsiResultKind::Refused},
      {EIO, ScsiResultKind::System},
      {ENODEV, ScsiResultKind::System},
      {PackSense(sense::kNotReady, 0x3A, 0), ScsiResultKind::Sense},
      {PackSense(sense::kMediumError, 0x11, 0), ScsiResultKind::Sense},
      {PackSense(0x0F, 0xFF, 0xFF), ScsiResultKind::Sense},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.result), c.kind) << c.result;
}

// The substituted ioctl plays back one completed header.
struct IoctlScript {
  // A negative value makes the ioctl fail with `error` in errno, before any header field is
  // written back.
  int returnValue = 0;
  int error = 0;
  unsigned char status = 0, hostStatus = 0, driverStatus = 0;
  std::vector<std::uint8_t> sense;
  sg_io_hdr_t seen{};
  Cdb seenCdb{};
  std::vector<std::uint8_t> data{};  // what the device sends (data-in)
  int resid = 0;
};
// Must point at a live script whenever a send reaches ScriptedIoctl.
IoctlScript* gScript = nullptr;

int ScriptedIoctl(int, unsigned long request, void* arg) {
  // Any request other than SG_IO fails with EINVAL.
  if (request != SG_IO) return errno = EINVAL, -1;
  auto* hdr = static_cast<sg_io_hdr_t*>(arg);
  // Records the header and CDB before a scripted failure, so tests can inspect the request either
  // way.
  gScript->seen = *hdr;
  std::memcpy(gScript->seenCdb.data(), hdr->cmdp, hdr->cmd_len);
  if (gScript->returnValue < 0) return errno = gScript->error, -1;
  hdr->status = gScript->status;
  hdr->host_status = gScript->hostStatus;
  hdr->driver_status = gScript->driverStatus;
  // Sense is cut to the buffer size the transport offered, and sb_len_wr reports the bytes
  // actually written.
  const auto n = std::min<std::size_t>(gScript->sense.size(), hdr->mx_sb_len);
  if (n > 0) std::memcpy(hdr->sbp, gScript->sense.data(), n);
  hdr->sb_len_wr = static_cast<unsigned char>(n);
  if (!gScript->data.empty())
    std::memcpy(hdr->dxferp, gScript->data.data(), std::min<std::size_t>(gScript->data.size(), hdr->dxfer_len));
  hdr->resid = gScript->resid;
  return 0;
}

// Builds 18 bytes of fixed-format sense with additional length 10.
std::vector<std::uint8_t> Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = 0x70, s[2] = key, s[7] = 10, s[12] = asc, s[13] = ascq;
  return s;
}

// Script fields in order: ioctl return, errno, SCSI status, host status, driver status, sense.
// Sense with a failure key wins over host errors. Recovered or no-sense keys fall back to the
// host, driver or status error, or to 0.
TEST(SgTransport, MapsEveryOutcome) {
  struct Case {
    const char* name;
    IoctlScript script;
    ScsiResult expected;
  } cases[] = {
      {"good, no sense", {0, 0, 0x00, 0, 0, {}}, 0},
      {"check condition with sense", {0, 0, 0x02, 0, 0x08, Sense(0x05, 0x20, 0x00)}, 0x52000},
      {"ioctl fails", {-1, ENODEV, 0, 0, 0, {}}, ENODEV},
      {"host: command timed out, no sense", {0, 0, 0, 0x03, 0, {}}, ETIMEDOUT},
      {"host: device gone", {0, 0, 0, 0x01, 0, {}}, ENODEV},
      {"host: bus reset", {0, 0, 0, 0x08, 0, {}}, ECONNRESET},
      {"host: transport disrupted", {0, 0, 0, 0x0e, 0, {}}, ECONNRESET},
      {"host: error (disk pulled mid-command)", {0, 0, 0, 0x07, 0, {}}, EIO},
      {"host: command aborted", {0, 0, 0, 0x05, 0, {}}, ECANCELED},
      {"host: bus busy", {0, 0, 0, 0x02, 0, {}}, EBUSY},
      {"host: transport failfast", {0, 0, 0, 0x0f, 0, {}}, ENOLINK},
      {"host: unknown code", {0, 0, 0, 0x42, 0, {}}, EIO},
      {"host error with good status and zeroed sense", {0, 0, 0x00, 0x07, 0, Sense(0, 0, 0)}, EIO},
      {"host error together with sense data", {0, 0, 0x02, 0x07, 0x08, Sense(0x04, 0x44, 0x00)}, 0x44400},
      {"host timeout together with sense data", {0, 0, 0x02, 0x03, 0x08, Sense(0x0B, 0x47, 0x01)},
       0xB4701},
      {"driver: timeout", {0, 0, 0, 0, 0x06, {}}, ETIMEDOUT},
      {"driver: busy", {0, 0, 0, 0, 0x01, {}}, EBUSY},
      {"driver: error code beside sense flag", {0, 0, 0, 0, 0x0A, {}}, EIO},
      {"check condition without sense", {0, 0, 0x02, 0, 0x08, {}}, EIO},
      {"busy status", {0, 0, 0x08, 0, 0, {}}, EBUSY},
      {"reservation conflict", {0, 0, 0x18, 0, 0, {}}, EBUSY},
      {"task set full", {0, 0, 0x28, 0, 0, {}}, EBUSY},
      {"sense of all zeros with check condition", {0, 0, 0x02, 0, 0x08, Sense(0, 0, 0)}, EIO},
      // A qualifier under NO SENSE is not taken for an errno value (0x16 would read as EINVAL).
      {"no-sense key with a qualifier", {0, 0, 0x02, 0, 0x08, Sense(0, 0, 0x16)}, EIO},
      {"recovered error: carried out", {0, 0, 0x02, 0, 0x08, Sense(0x01, 0x17, 0x01)}, 0},
      {"recovered error but the adapter failed", {0, 0, 0x02, 0x07, 0x08, Sense(0x01, 0x17, 0x01)}, EIO},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gScript = &c.script;
    SgTransport t(&ScriptedIoctl);
    std::uint8_t buf[512];
    // Reads 512 bytes with a READ(10) opcode and a timeout of 5, which appears as 5000 in the
    // header. Handle 3 is ignored by the scripted ioctl.
    EXPECT_EQ(t.send(DataDirection::In, 3, Cdb{0x28}, buf, 512, 0, 5), c.expected);
  }
  gScript = nullptr;
}

TEST(SgTransport, FillsTheRequest) {
  IoctlScript script;
  gScript = &script;
  SgTransport t(&ScriptedIoctl);
  std::uint8_t buf[1024];
  const Cdb cdb{0x28, 0, 0, 1, 0x23, 0x45, 0, 0, 2};
  ASSERT_EQ(t.send(DataDirection::In, 7, cdb, buf, 1024, 0, 5), 0);
  EXPECT_EQ(script.seen.interface_id, 'S');
  EXPECT_EQ(script.seen.cmd_len, 16) << "10-byte commands travel as 16 bytes";
  EXPECT_EQ(script.seenCdb, cdb);
  EXPECT_GE(script.seen.mx_sb_len, 24);
  EXPECT_EQ(script.seen.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(script.seen.dxfer_len, 1024u);
  EXPECT_EQ(script.seen.dxferp, buf) << "data moves directly into the caller's buffer";
  // The timeout argument is multiplied by 1000 into the header's timeout field.
  EXPECT_EQ(script.seen.timeout, 5000u);

  // 4294967 × 1000 = 4294967000 still fits in 32 bits. 4294968 × 1000 = 4294968000 does not, so it
  // is clamped to 0xFFFFFFFF.
  ASSERT_EQ(t.send(DataDirection::Out, 7, cdb, buf, 512, 0, 4294967), 0);
  EXPECT_EQ(script.seen.dxfer_direction, SG_DXFER_TO_DEV);
  EXPECT_EQ(script.seen.timeout, 4294967000u);
  ASSERT_EQ(t.send(DataDirection::Out, 7, cdb, buf, 512, 0, 4294968), 0);
  EXPECT_EQ(script.seen.timeout, 0xFFFFFFFFu) << "a huge timeout saturates, never wraps";
  gScript = nullptr;
}

// resid is the count of requested bytes the device did not send. The transport must zero them,
// counting back from the end of the buffer, so bytes from an earlier command never read as data.
TEST(SgTransport, ShortDataInLeavesNoStaleBytes) {
  struct Case {
    const char* name;
    int resid;
    std::size_t zeroFrom;  // first byte that must read 0
  } cases[] = {
      {"device sent 100 of 512", 412, 100},
      {"a shortfall larger than the request", 100000, 0},
      {"device sent everything", 0, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoctlScript script;
    // The device sends 512 - min(512, resid) bytes: 100 for resid 412, none for 100000, all 512
    // for 0.
    script.data.assign(512 - std::min(512, c.resid), 0x5A);
    script.resid = c.resid;
    gScript = &script;
    SgTransport t(&ScriptedIoctl);
    // 0xEE marks stale bytes. Each must end up as either the device's 0x5A or zero.
    std::vector<std::uint8_t> buf(512, 0xEE);  // what an earlier command left
    ASSERT_EQ(t.send(DataDirection::In, 3, Cdb{0x28}, buf.data(), 512, 0, 5), 0);
    for (std::size_t i = 0; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], i < c.zeroFrom ? 0x5A : 0x00) << "byte " << i;
  }
  gScript = nullptr;
}

TEST(SgTransport, InvalidOrClosedHandleGivesAnError) {
  SgTransport t;
  std::uint8_t buf[512];
  // An invalid handle gives EBADF without an ioctl.
  EXPECT_EQ(t.send(DataDirection::In, kInvalidHandle, Cdb{0x28}, buf, 512, 0, 5), EBADF);
  const int fd = ::open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A file descriptor closed before the send gives a nonzero error.
  EXPECT_NE(t.send(DataDirection::In, fd, Cdb{0x28}, buf, 512, 0, 5), 0);
  // An open file that is no SCSI device refuses SG_IO.
  const DeviceHandle h = t.open("/dev/null");
  ASSERT_TRUE(IsOpen(h));
  EXPECT_NE(t.send(DataDirection::In, h, Cdb{0x28}, buf, 512, 0, 5), 0);
  t.close(h);
  // A path that cannot be opened gives kInvalidHandle.
  EXPECT_EQ(t.open("/nonexistent/sg0"), kInvalidHandle);
}

TEST(DeviceRouter, RoutesByPathAndHandle) {
  test::FakeTransport real, sim;
  DeviceRouter router;
  // The empty prefix catches every path that no other prefix claims, such as /dev/sg3.
  router.addBackend("", &real);
  router.addBackend("sim:", &sim);
  const DeviceHandle hs = router.open("sim:3");
  const DeviceHandle hr = router.open("/dev/sg3");
  ASSERT_TRUE(IsOpen(hs));
  ASSERT_TRUE(IsOpen(hr));
  // The router hands out its own handles, so two backends with equal inner numbers still yield
  // distinct outer handles.
  EXPECT_NE(hs, hr) << "the two backends hand out the same inner numbers";
  std::uint8_t buf[8];
  router.send(DataDirection::In, hs, Cdb{0xD3}, buf, 8, 0, 1);
  router.send(DataDirection::In, hr, Cdb{0xD6}, buf, 8, 0, 1);
  ASSERT_EQ(sim.sent.size(), 1u);
  ASSERT_EQ(real.sent.size(), 1u);
  EXPECT_EQ(sim.sent[0].cdb[0], 0xD3);
  EXPECT_EQ(real.sent[0].cdb[0], 0xD6);
  EXPECT_EQ(sim.sent[0].handle, real.sent[0].handle) << "inner handles reach the backend";
  // Both the invalid handle and a handle the router never issued give EBADF.
  EXPECT_EQ(router.send(DataDirection::In, kInvalidHandle, Cdb{}, buf, 8, 0, 1), EBADF);
  EXPECT_EQ(router.send(DataDirection::In, 12345, Cdb{}, buf, 8, 0, 1), EBADF);
  router.close(hs);
  ASSERT_EQ(sim.closed.size(), 1u);
  sim.openEverything = false;
  // A backend's open failure reaches the caller as kInvalidHandle.
  EXPECT_EQ(router.open("sim:4"), kInvalidHandle);
}

}  // namespace
}  // namespace kvx

// kvx-mp udev-rule, and the USB disks `kvx-mp ports` (as root) names because
// the installed udev rule leaves them closed to the group kvx.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/kvx_mp_process.h"
#include "app/mp/mp_options.h"
#include "app/mp/udev_rule_command.h"
#include "config/config_test_support.h"
#include "platform/linux/udev_rule.h"
#include "support/fake_sysfs.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using mp::ParseCommandLine;
using test::TempDir;

std::vector<std::string> GrantedIds(const std::string& rule) {
  std::vector<std::string> out;
  for (UsbId id : ReadUdevRuleCoverage(rule).ids) out.push_back(FormatUsbId(id));
  return out;
}

using test::Lines;

TEST(KvxMpUdevRule, IdsAreParsedAndMalformedOnesRefused) {
  const auto ok = ParseCommandLine({"udev-rule", "--id", "0781:5581", "--id", "ABCD:0001"});
  ASSERT_TRUE(ok.options) << ok.message;
  EXPECT_EQ(ok.options->command, mp::Command::UdevRule);
  EXPECT_EQ(ok.options->ruleIds, (std::vector<UsbId>{{0x0781, 0x5581}, {0xabcd, 0x0001}}));

  for (const char* bad : {"0781", "0781:558", "0x0781:5581", "07g1:5581", "0781-5581", ""}) {
    const auto r = ParseCommandLine({"udev-rule", "--id", bad});
    EXPECT_FALSE(r.options) << bad;
    EXPECT_EQ(r.exitCode, mp::kExitUsage);
    EXPECT_NE(r.message.find("--id needs a USB id as VVVV:PPPP"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(std::string("'") + bad + "'"), std::string::npos) << r.message;
  }
}

// The program itself: the demo settings' ids, the blank controller's and the
// listed ones, on stdout; a malformed id is refused with status 2.
TEST(KvxMpUdevRule, PrintsTheRuleForTheSettings) {
  TempDir home, scratch;
  const test::KvxMp mp(scratch.path());
  const auto made = mp.run({"--home", home.path().string(), "--sim", "1", "udev-rule", "--id",
                            "0781:5581"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(GrantedIds(made.out), (std::vector<std::string>{"1234:5678", "1d6b:0104", "0781:5581"}))
      << made.out;
  // Settings of the line's own: a produced disk presents those.
  ASSERT_EQ(mp.run({"--home", home.path().string(), "--sim", "1", "config", "set", "VendorCode",
                    "0xabc"}).status,
            0);
  const auto own = mp.run({"--home", home.path().string(), "--sim", "1", "udev-rule"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(GrantedIds(own.out), (std::vector<std::string>{"0abc:5678", "1d6b:0104"})) << own.out;

  const auto bad = mp.run({"--home", home.path().string(), "--sim", "1", "udev-rule", "--id", "0781"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("'0781'"), std::string::npos) << bad.err;
}

// A USB tree with the station's disks, a backup disk behind a hub, a disk
// without its node yet and a mouse; rule files under a fake root.
class DisksOutsideRule : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.device("usb1", "", 4, "09");
    disk("1-1", "usb1", "1234", "5678", 1, "sg1");  // produced with the settings' ids
    disk("1-2", "usb1", "1d6b", "0104", 2, "sg2");  // a blank controller
    sys.device("1-3", "usb1", 4, "09");              // a hub
    disk("1-3.1", "1-3", "0781", "5581", 3, "sg3");  // somebody's backup disk
    disk("1-4", "usb1", "46f4", "0001", 0, "");     // a disk the kernel has no node for yet
    sys.device("usb2", "", 1, "09");
    sys.device("2-1", "usb2", 0);                    // a mouse: no disk
    sys.attribute("2-1", "idVendor", "046d");
    sys.attribute("2-1", "idProduct", "c077");
    sys.interface("2-1", "1.0", "03", "02");
  }
  void disk(const std::string& name, const std::string& parent, const char* vendor,
            const char* product, int host, const std::string& sg) {
    sys.device(name, parent, 0);
    sys.attribute(name, "idVendor", vendor);
    sys.attribute(name, "idProduct", product);
    const fs::path itf = sys.interface(name, "1.0", "08", "50");
    if (!sg.empty()) sys.sgNode(itf, host, sg);
  }
  void install(const std::string& dir, const std::string& text) {
    fs::create_directories(root.path() / dir);
    test::WriteBytes(root.path() / dir / kUdevRuleName, text);
  }
  // What the check prints, and how many disks it named.
  std::pair<std::string, int> check(std::optional<UsbId> settings) {
    std::FILE* err = std::tmpfile();
    const int named = mp::WarnDisksOutsideRule(settings, {sys.bus(), "/dev", root.path()}, err);
    std::string text(std::size_t(std::ftell(err)), '\0');
    std::rewind(err);
    text.resize(std::fread(text.data(), 1, text.size(), err));
    std::fclose(err);
    return {text, named};
  }
  static std::string Named(const std::string& rule, const std::string& disk) {
    return "kvx-mp: USB disk not covered by the udev rule " + rule +
           " (the group kvx cannot open it): " + disk;
  }
  test::FakeSysfs sys;
  TempDir root;
};

TEST_F(DisksOutsideRule, NamesEachUsbDiskTheInstalledRuleLeavesOut) {
  ConfigImage settings;
  settings.setText(ConfigImage::kVendorCode, ConfigImage::kCodeWidth, "0x1234");
  settings.setText(ConfigImage::kProductCode, ConfigImage::kCodeWidth, "0x5678");
  install("usr/lib/udev/rules.d", UdevRuleText(settings, {}));
  const std::string rule = (root.path() / "usr/lib/udev/rules.d" / kUdevRuleName).string();
  const auto [text, named] = check(UsbId{0x1234, 0x5678});
  EXPECT_EQ(named, 2);
  EXPECT_EQ(Lines(text), (std::vector<std::string>{Named(rule, "Port-1-3.1 /dev/sg3 id 0781:5581"),
                                                  Named(rule, "Port-1-4 (no node yet) id 46f4:0001")}));

  // A local rule in /etc replaces the package's: it lists the backup disk's
  // ids (the operator's choice) but not the settings' new ones.
  install("etc/udev/rules.d", UdevRuleText(settings, {{0x0781, 0x5581}}));
  const std::string local = (root.path() / "etc/udev/rules.d" / kUdevRuleName).string();
  const auto [localText, localNamed] = check(UsbId{0x0abc, 0x0001});
  EXPECT_EQ(localNamed, 1);
  EXPECT_EQ(Lines(localText),
            (std::vector<std::string>{
                "kvx-mp: warning: the udev rule " + local +
                    " does not list the settings' USB id 0abc:0001 (VendorCode, ProductCode): "
                    "produced disks will not open to the group kvx; install the output of kvx-mp "
                    "udev-rule",
                Named(local, "Port-1-4 (no node yet) id 46f4:0001")}));
}

TEST_F(DisksOutsideRule, SaysWhenNoRuleOrTheOldRuleIsInstalled) {
  {
    const auto [text, named] = check(std::nullopt);
    EXPECT_EQ(named, 4) << text;
    EXPECT_EQ(text.rfind("kvx-mp: warning: no udev rule of the station is installed", 0), 0u)
        << text;
    EXPECT_NE(text.find("(none installed) (the group kvx cannot open it): Port-1-1 /dev/sg1 id "
                        "1234:5678"),
              std::string::npos)
        << text;
  }
  // The rule of earlier packages gives the group every USB disk.
  install("etc/udev/rules.d",
          "SUBSYSTEMS==\"usb\", DRIVERS==\"usb-storage|uas\", GROUP=\"kvx\", MODE=\"0660\", "
          "GOTO=\"kvx_station_end\"\n");
  {
    const auto [text, named] = check(UsbId{0x1234, 0x5678});
    EXPECT_EQ(named, 0);
    EXPECT_NE(text.find("gives the group kvx every USB disk"), std::string::npos) << text;
  }
}

TEST_F(DisksOutsideRule, ANamedPipeInPlaceOfTheRuleIsNotWaitedOn) {
  fs::create_directories(root.path() / "etc/udev/rules.d");
  const fs::path fifo = root.path() / "etc/udev/rules.d" / kUdevRuleName;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto [text, named] = check(UsbId{0x1234, 0x5678});
  EXPECT_EQ(named, 0);
  EXPECT_NE(text.find("cannot be read: not a regular file"), std::string::npos) << text;
}

}  // namespace
}  // namespace kvx

#include "platform/linux/udev_rule.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kvx {
namespace {

// The rule's lines that give anything to the group: every one of them must
// name the ids of one of the station's controllers.
std::vector<std::string> GrantLines(const std::string& rule) {
  std::vector<std::string> out;
  std::istringstream in(rule);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line.find("GROUP=") != std::string::npos)
      out.push_back(line);
  return out;
}

std::string Grant(const char* vendor, const char* product) {
  return std::string("SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"") + vendor +
         "\", ATTRS{idProduct}==\"" + product + "\", GROUP=\"kvx\", MODE=\"0660\"";
}

ConfigImage Settings(const std::string& vendorCode, const std::string& productCode) {
  ConfigImage image;
  image.setText(ConfigImage::kVendorCode, ConfigImage::kCodeWidth, vendorCode);
  image.setText(ConfigImage::kProductCode, ConfigImage::kCodeWidth, productCode);
  return image;
}

TEST(UdevRule, GrantsTheGroupOnlyTheSettingsAndBlankControllersIds) {
  struct Case {
    const char* what;
    std::string vendorCode, productCode;
    std::vector<UsbId> listed;
    std::vector<std::string> grants;
  };
  const std::vector<Case> cases = {
      {"the demo settings", "0x1234", "0x5678", {},
       {Grant("1234", "5678"), Grant("1d6b", "0104")}},
      {"upper-case settings: sysfs writes lower case", "0xABCD", "0x00eF", {},
       {Grant("abcd", "00ef"), Grant("1d6b", "0104")}},
      {"short texts read as ParseHex reads them", "0x1B", "0x2", {},
       {Grant("001b", "0002"), Grant("1d6b", "0104")}},
      {"a text ParseHex cannot read: the controller presents ffff", "0xG1", "0x1", {},
       {Grant("ffff", "0001"), Grant("1d6b", "0104")}},
      {"no ids in the settings: blank controllers only", "", "", {}, {Grant("1d6b", "0104")}},
      {"settings that give the blank identity: one line", "0x1d6b", "0x0104", {},
       {Grant("1d6b", "0104")}},
      {"listed blank controllers, each once, in order", "0x1234", "0x5678",
       {{0x0781, 0x5581}, {0x1234, 0x5678}, {0xabcd, 0x0001}, {0x0781, 0x5581}},
       {Grant("1234", "5678"), Grant("1d6b", "0104"), Grant("0781", "5581"),
        Grant("abcd", "0001")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rule = UdevRuleText(Settings(c.vendorCode, c.productCode), c.listed);
    EXPECT_EQ(GrantLines(rule), c.grants) << rule;
    // The grants come only after the USB mass-storage guard.
    const auto guard = rule.find(
        "SUBSYSTEMS==\"usb\", DRIVERS==\"usb-storage|uas\", GOTO=\"kvx_station_usb_disk\"\n"
        "GOTO=\"kvx_station_end\"\nLABEL=\"kvx_station_usb_disk\"\n");
    ASSERT_NE(guard, std::string::npos) << rule;
    EXPECT_LT(guard, rule.find(c.grants.front()));
    // An installed copy reads back as exactly these ids.
    const UdevRuleCoverage coverage = ReadUdevRuleCoverage(rule);
    EXPECT_FALSE(coverage.everyUsbDisk);
    EXPECT_EQ(coverage.ids.size(), c.grants.size());
  }
}

TEST(UdevRule, UsbIdsAreFourHexadecimalDigitsEach) {
  struct Case {
    const char* text;
    std::optional<UsbId> id;
  };
  const std::vector<Case> cases = {
      {"1d6b:0104", UsbId{0x1d6b, 0x0104}},
      {"ABCD:ef01", UsbId{0xabcd, 0xef01}},
      {"0000:0000", UsbId{0, 0}},
      {"", std::nullopt},
      {":", std::nullopt},
      {"1d6b", std::nullopt},
      {"1d6b:104", std::nullopt},
      {"1d6b:01045", std::nullopt},
      {"0x1d6b:0104", std::nullopt},
      {"1d6b:0104 ", std::nullopt},
      {" 1d6b:0104", std::nullopt},
      {"1d6g:0104", std::nullopt},
      {"1d6b-0104", std::nullopt},
      {"1d6b:0104:0001", std::nullopt},
      {"+d6b:0104", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUsbId(c.text), c.id) << "'" << c.text << "'";
    if (c.id) {
      EXPECT_EQ(ParseUsbId(FormatUsbId(*c.id)), c.id);
    }
  }
  EXPECT_EQ(FormatUsbId({0xABCD, 0x1}), "abcd:0001");
}

TEST(UdevRule, ReadsWhatAnInstalledRuleGrants) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<UsbId> ids;
    bool everyUsbDisk;
  };
  const std::vector<Case> cases = {
      {"the rule of earlier packages: every USB disk",
       "ACTION==\"remove\", GOTO=\"kvx_station_end\"\n"
       "SUBSYSTEMS==\"usb\", DRIVERS==\"usb-storage|uas\", GROUP=\"kvx\", MODE=\"0660\", "
       "GOTO=\"kvx_station_end\"\n",
       {},
       true},
      {"commented lines grant nothing",
       "# SUBSYSTEMS==\"usb\", GROUP=\"kvx\"\n  # ATTRS{idVendor}==\"abcd\", GROUP=\"kvx\"\n"
       "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0781\", ATTRS{idProduct}==\"5581\", "
       "GROUP=\"kvx\", MODE=\"0660\"",
       {{0x0781, 0x5581}},
       false},
      {"upper-case ids never match sysfs; another group is not the station's",
       "ATTRS{idVendor}==\"ABCD\", ATTRS{idProduct}==\"0001\", GROUP=\"kvx\"\n"
       "ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"0002\", GROUP=\"disk\"\n"
       "ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"00031\", GROUP=\"kvx\"\n",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UdevRuleCoverage coverage = ReadUdevRuleCoverage(c.text);
    EXPECT_EQ(coverage.ids, c.ids);
    EXPECT_EQ(coverage.everyUsbDisk, c.everyUsbDisk);
  }
}

}  // namespace
}  // namespace kvx

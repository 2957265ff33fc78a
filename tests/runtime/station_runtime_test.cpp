/*
 * Tests StationRuntime end to end on the simulator. They cover creation and its errors, the demo
 * settings used when there is no config.dat, and the real config.dat winning over them. They also
 * cover the copies a simulated run keeps in its own folder, the port map and serial counter stored
 * there, locale and language files, and hot-plug refreshes running beside settings work. Each
 * RuntimeTest builds its runtime over a fresh temporary home, with an operator that always answers
 * true. Port records are filled only by discovery, so tests call refreshNow or startHotplug before
 * reading them. Image and form reads take settingsLock first.
 */
#include "runtime/station_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "config/code_types.h"
#include "config/config_test_support.h"
#include "device/commands.h"
#include "engine/port_records.h"
#include "runtime/demo_settings.h"
#include "runtime/simulation_folder.h"
#include "sim/simulator.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using test::WaitFor;

using namespace std::chrono_literals;
using test::TempDir;
using I = ConfigImage;

// The bar text a port shows once its disk is identified as the demo flash type: one flash, ID
// ECD35195, and Page = 32 from the 256x32x4 geometry.
constexpr const char* kDemoLine =
    "pcs = 1  Type = SIM ECD35195 256x32x4  FlashID = 0xECD35195  Page = 32";

// Ends every job at once with success, so tests of job start need no device work.
class QuickSequence : public ProductionSequence {
 public:
  // Zero is the success result, so each started job is recorded as passed without touching the
  // disk.
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Fills in only the options a test left unset: the temp folder as home, US English, and a
  // QuickSequence factory. Create reports failure through `error`, which the EXPECT prints, and
  // returns null, so callers ASSERT_TRUE on the result.
  std::unique_ptr<StationRuntime> make(RuntimeOptions o) {
    if (o.home.empty()) o.home = dir.path();
    if (!o.localeId) o.localeId = kLocaleEnglishUs;
    if (!o.makeSequence)
      o.makeSequence = [](ProductionEnvironment) { return std::make_unique<QuickSequence>(); };
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    EXPECT_TRUE(rt) << error;
    return rt;
  }
  // A simulated station with `disks` disks and every other option defaulted by make.
  std::unique_ptr<StationRuntime> sim(int disks) {
    RuntimeOptions o;
    o.simDisks = disks;
    return make(o);
  }
  void writeProfile(const std::string& json) { test::WriteBytes(dir / "profile.json", json); }
  // Where a simulated station keeps its files; made by a test that writes
  // them before the first start.
  std::filesystem::path own() const {
    // Created on demand so a test can plant config.dat or the ini there before Create runs.
    std::filesystem::create_directories(dir / kSimulationFolderName);
    return dir / kSimulationFolderName;
  }

  TempDir dir;
  FixedAnswerOperator op{true};
};

// Four simulated disks each take the slot of their order: k=2 gets key Port-1-1.3 and path sim:2.
// Slot 4 stays empty.
TEST_F(RuntimeTest, SimulatedDisksAreFoundKeyedAndIdentifiedWithTheDemoSettings) {
  auto rt = sim(4);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->simulated());
  EXPECT_TRUE(rt->demoSettings());
  rt->refreshNow();
  Station& st = rt->station();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const FORMATINFO& rec = PortRecords::Of(st, k);
    EXPECT_EQ(rec.Present.load(), 1);
    EXPECT_EQ(rec.PortKey, "Port-1-1." + std::to_string(k + 1));
    EXPECT_EQ(rec.DevicePath, "sim:" + std::to_string(k));
    EXPECT_EQ(rec.FlashTypeIndex, 0);
    const PortView v = st.display(k).snapshot();
    EXPECT_EQ(v.text, kDemoLine);
    EXPECT_EQ(v.colour, BarColour::Blue);
    EXPECT_TRUE(v.buttonEnabled);
  }
  EXPECT_EQ(PortRecords::Of(st, 4).Present.load(), 0);
  // Identification stored its choice in the image and in the form.
  auto lock = rt->settingsLock();
  EXPECT_EQ(st.config().SelectedFlashType(), 0);
  EXPECT_EQ(st.config().FlashCount(), 1);
  EXPECT_EQ(rt->settings().form().flashTypeSelection, 0);
}

// [Station] FolderCopy decides what the folder copy of a simulated disk
// gets: the stand-in folder, or the disk itself written through the device.
TEST_F(RuntimeTest, FolderCopySettingChoosesTheStandInFolderOrTheDevice) {
  // An empty ini and an explicit `mount` both give the folder. `direct` goes through the device.
  // An unknown value falls back to the folder and leaves a warning that names the setting.
  struct Case {
    const char* ini;
    bool throughDevice;
    bool warned;
  } const cases[] = {
      {"", false, false},
      {"[Station]\nFolderCopy=mount\n", false, false},
      {"[Station]\nFolderCopy=direct\n", true, false},
      {"[Station]\nFolderCopy=sideways\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Each case rewrites the ini before a fresh runtime reads it at creation.
    test::WriteBytes(own() / kStationIniName, c.ini);
    auto rt = sim(1);
    ASSERT_TRUE(rt);
    ProducedVolume v = rt->openVolume(0, "sim:0", [] { return false; });
    EXPECT_TRUE(v.available()) << v.problem();
    EXPECT_EQ(v.throughDevice(), c.throughDevice);
    if (!c.throughDevice) {
      // Slot 0's folder is named port-1, so folder names count from one.
      EXPECT_EQ(v.root(), own() / "sim-volumes" / "port-1");
    }
    bool warned = false;
    for (const auto& w : rt->warnings())
      warned |= w.find("FolderCopy=sideways") != std::string::npos;
    EXPECT_EQ(warned, c.warned);
  }
}

// With no config.dat the runtime builds its image from the short-form disk, so the flash type must
// carry that disk's ID and geometry. Exactly one scan code and one final code are set up.
TEST_F(RuntimeTest, DemoSettingsMatchTheShortFormDisksAndTheirCodeIsAccepted) {
  auto rt = sim(1);
  ASSERT_TRUE(rt);
  const ConfigImage image = rt->imageSnapshot();
  const sim::DiskSpec disk = sim::ShortFormProfile(1).disks[0];
  ASSERT_EQ(image.flashTypeCount(), 1u);
  const ConstFlashTypeRecord ft = image.flashTypeRecord(0);
  EXPECT_EQ(ft.MainFlashID(), disk.ids[0].lane0);
  EXPECT_EQ(ft.BlockPerChip(), disk.geometry.blocksPerChip);
  EXPECT_EQ(ft.PagePerBlock(), disk.geometry.pagesPerBlock);
  EXPECT_EQ(ft.SectorPerPage(), disk.geometry.sectorsPerPage);
  EXPECT_EQ(ft.IdVariant(), 0);
  EXPECT_EQ(image.scanCodeOf(0), std::optional<std::size_t>(kDemoScanCode));
  EXPECT_EQ(image.productCodeOf(0), std::optional<std::size_t>(kDemoFinalCode));
  EXPECT_TRUE(image.AutoSelect());
  EXPECT_EQ(image.LevelCount(), 4);
  EXPECT_EQ(image.ScanCount(), 1);
  EXPECT_EQ(image.ActiveZoneCount(), 1);
  EXPECT_EQ(image.ZoneDiskType(0), kDiskRemovable);
  EXPECT_EQ(image.VendorInfo(), "KVX     ");
  EXPECT_EQ(image.ProductInfo(), "Demo Flash Disk ");
  {
    auto lock = rt->settingsLock();
    EXPECT_EQ(rt->settings().form().split.activeZoneCount, 1);
  }

  // The simulated controller checks the checksum word of every download:
  // both demo code types pass, a changed byte does not.
  sim::Simulator& s = *SimulatorOf(*rt);
  // Commands go straight to the simulator as their transport, with no real device below.
  CommandContext ctx;
  ctx.transport = &s;
  const DeviceHandle h = s.open(sim::Simulator::DevicePath(0));
  ASSERT_TRUE(IsOpen(h));
  for (std::size_t code : {kDemoScanCode, kDemoFinalCode}) {
    const ConstCodeTypeRecord r = image.codeTypeRecord(code);
    ASSERT_EQ(r.CodeLength(), kDemoCodeSectors);
    // CodeLength counts 512-byte sectors, so the copy spans the whole code image including its
    // checksum word.
    std::vector<std::uint8_t> bytes(r.CodeImage().begin(),
                                    r.CodeImage().begin() + r.CodeLength() * 512);
    EXPECT_EQ(DownloadCode(ctx, h, std::uint8_t(code), r.CodeLength(), bytes), 0) << code;
    // Flipping one bit of byte 100 must make the controller refuse the same download.
    bytes[100] ^= 1;
    EXPECT_NE(DownloadCode(ctx, h, std::uint8_t(code), r.CodeLength(), bytes), 0) << code;
  }
  s.close(h);
}

// The both-lanes disk is listed with 8 sectors per page, but its flash type holds 4, half the
// addressed page. The two ECD35195 disks share one flash type whose geometry comes from the first
// of them, 256 blocks. The generic disk adds no flash type.
TEST_F(RuntimeTest, DemoFlashTypesFollowTheDisksOfAProfile) {
  // Two flashes: one read on both lanes (page-pair mode: the flash type
  // holds half the addressed page), one of another ID; a generic disk adds none.
  writeProfile(R"({"disks": [
      {"flashId": "0xADDA1095", "bothLanes": true, "blocksPerChip": 512, "pagesPerBlock": 64, "sectorsPerPage": 8},
      {"flashId": "0xECD35195", "blocksPerChip": 256, "pagesPerBlock": 32, "sectorsPerPage": 4},
      {"flashId": "0xECD35195", "blocksPerChip": 128, "pagesPerBlock": 32, "sectorsPerPage": 4},
      {"kind": "generic", "sectors": 4096}]})");
  RuntimeOptions o;
  o.simProfile = dir / "profile.json";
  auto rt = make(o);
  ASSERT_TRUE(rt);
  const ConfigImage image = rt->imageSnapshot();
  ASSERT_EQ(image.flashTypeCount(), 2u);
  EXPECT_EQ(image.flashTypeRecord(0).MainFlashID(), 0xADDA1095u);
  EXPECT_EQ(image.flashTypeRecord(0).SectorPerPage(), 4);
  EXPECT_EQ(image.flashTypeRecord(1).MainFlashID(), 0xECD35195u);
  EXPECT_EQ(image.flashTypeRecord(1).BlockPerChip(), 256u);  // the first disk of the ID
  rt->refreshNow();
  EXPECT_EQ(PortRecords::Of(rt->station(), 0).FlashTypeIndex, 0);
  // Port 0 holds the both-lanes disk, which is marked as large page.
  EXPECT_EQ(PortRecords::Of(rt->station(), 0).LargePage, 1);
  EXPECT_EQ(PortRecords::Of(rt->station(), 1).FlashTypeIndex, 1);
}

// A config.dat in the home folder turns the demo off, and the bar shows that file's flash name and
// page count.
TEST_F(RuntimeTest, ARealConfigDatWinsOverTheDemo) {
  ConfigImage mine;
  FlashTypeRecord r = mine.flashTypeRecord(0);
  r.setFlashName("Mine");
  r.setMainFlashID(0xECD35195);
  r.setPagePerBlock(32);
  mine.setFlag(I::kAutoSelect, true);
  ASSERT_TRUE(SaveSettingsFile(dir / "config.dat", mine));
  auto rt = sim(1);
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->demoSettings());
  rt->refreshNow();
  EXPECT_EQ(rt->station().display(0).snapshot().text,
            "pcs = 1  Type = Mine  FlashID = 0xECD35195  Page = 32");
}

TEST_F(RuntimeTest, WithoutConfigDatTheHostStationStartsFromZero) {
  // No simulation options means the host station. Without config.dat it starts with an empty
  // flash-type table.
  auto rt = make({});
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->simulated());
  EXPECT_FALSE(rt->demoSettings());
  EXPECT_EQ(rt->imageSnapshot().flashTypeCount(), 0u);
}

// Each failing setup must fail Create with a reason on one line: no newline anywhere in the
// message.
TEST_F(RuntimeTest, SetUpErrorsSayWhy) {
  test::WriteBytes(dir / "plain-file", "x");
  test::WriteBytes(dir / "bad.json", "{\"disks\": [ {\"chips\": 9} ]}");
  struct Case {
    const char* name;
    std::filesystem::path home;
    std::optional<int> disks;
    std::filesystem::path profile;
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", dir / "nowhere", 1, {}, "does not exist"},
      {"file as folder", dir / "plain-file", 1, {}, "not a folder"},
      {"missing profile", dir.path(), {}, dir / "none.json", "cannot read"},
      {"bad profile", dir.path(), {}, dir / "bad.json", "chips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOptions o;
    o.home = c.home;
    o.simDisks = c.disks;
    o.simProfile = c.profile;
    std::string error;
    EXPECT_FALSE(StationRuntime::Create(o, op, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Trying the simulator never changes the real station: a simulated run
// that finds the station's settings, port records and last results works on
// copies in the folder "sim" (port records left behind), and every file of
// the station folder stays byte-equal through identification, production,
// saves and the port records' clearing.
TEST_F(RuntimeTest, ASimulatedRunLeavesEveryFileOfTheStationFolderAsItWas) {
  // A real station folder is set up with demo settings, its own product text, serial mode 2 with
  // counter 7, a port map entry, AutoStart=0 and a results file.
  ConfigImage real;
  FillDemoSettings(real, {{0xECD35195, false, 256, 32, 4}});
  real.setText(I::kProductInfo, I::kProductInfoWidth, "Real Product");
  real.setU8(I::kSerialMode, 2);
  real.SetSerialStartValue(7);
  ASSERT_TRUE(SaveSettingsFile(dir / "config.dat", real));
  test::WriteBytes(dir / kStationIniName, "[Ports]\nPort-3-1.4=0\n[Station]\nAutoStart=0\n");
  test::WriteBytes(dir / "last-results.ini", "[Results]\n");
  // Keeps the bytes of every file by name, so each can be compared after the simulated session is
  // destroyed.
  std::map<std::filesystem::path, std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    before[e.path().filename()] = test::ReadBytes(e.path());

  {
    auto rt = sim(2);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->filesFolder(), dir / kSimulationFolderName);
    rt->refreshNow();
    // The real socket's record is not the simulator's: the first disk takes slot 1.
    EXPECT_EQ(PortRecords::Of(rt->station(), 0).Present.load(), 1);
    EXPECT_EQ(rt->settings().form().productInfo, "Real Product");
    // Both disks are produced, which uses two serial numbers from the copy's counter.
    rt->station().StartAll();
    rt->station().WaitForIdle();
    EXPECT_FALSE(PortRecords::Of(rt->station(), 1).SerialText.empty());
    std::string error;
    {
      auto lock = rt->settingsLock();
      // Edited under the lock because the form is shared with the enumeration thread; the save
      // below writes it to the copy.
      rt->settings().TextChanged(TextField::ProductInfo, "Simulated");
    }
    EXPECT_TRUE(rt->saveSettings(error)) << error;
    EXPECT_TRUE(rt->storeAutoStartSetting(true, error)) << error;
    rt->shutdown();
  }
  // Every file that existed before must be byte-equal after production, the settings save and the
  // AutoStart store.
  for (const auto& [name, bytes] : before) EXPECT_EQ(test::ReadBytes(dir / name), bytes) << name;
  // New beside them: the simulation folder, the folder's lock file and the
  // shipped language files a first start installs; nothing else.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename();
    EXPECT_TRUE(before.count(name) || name == kSimulationFolderName || name == kFolderLockName ||
                name == "Lang")
        << name;
  }
  ConfigImage copy;
  ASSERT_EQ(LoadSettingsFile(own() / "config.dat", copy).status, LoadStatus::Loaded);
  // Two jobs from start value 7 used 8 and 9, and the copy stores the last one used.
  EXPECT_EQ(copy.SerialStartValue(), 9) << "the copy's counter advanced, the station's did not";
  IniFile ini(own() / kStationIniName);
  // The copy's port map has only the two simulated ports and not the real station's Port-3-1.4
  // entry, while AutoStart=1 was stored in the copy.
  EXPECT_EQ(ini.ReadInteger("Ports", "Port-3-1.4", -1), -1);
  EXPECT_EQ(ini.ReadSection("Ports").size(), 2u);
  EXPECT_EQ(ini.ReadInteger("Station", "AutoStart", 0), 1);
}

// Something else than a folder at the place of the simulation folder (a
// planted link) stops the start; nothing is followed or written.
TEST_F(RuntimeTest, ALinkInPlaceOfTheSimulationFolderIsRefused) {
  // The link points at a separate temp folder so the test can check that nothing was written
  // through it.
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / kSimulationFolderName);
  RuntimeOptions o;
  o.home = dir.path();
  o.simDisks = 1;
  o.localeId = kLocaleEnglishUs;
  std::string error;
  EXPECT_FALSE(StationRuntime::Create(o, op, error));
  EXPECT_NE(error.find("is a symbolic link, not a folder"), std::string::npos) << error;
  // Refusing before any write leaves the link's target empty.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(RuntimeTest, ThePortMapInTheIniFileSurvivesARestart) {
  {
    // The first run maps keys Port-1-1.1 to Port-1-1.4 to slots 0 to 3 in the simulation folder's
    // ini.
    auto rt = sim(4);
    ASSERT_TRUE(rt);
    rt->refreshNow();
  }
  // Next start: only the disk in hub socket 3 is there. It keeps slot 2.
  writeProfile(R"({"disks": [{"blocksPerChip": 256, "pagesPerBlock": 32}],
                   "usb": [{"bus": 1, "ports": [{"hub": ["empty", "empty", {"disk": 0}, "empty"]}]}]})");
  RuntimeOptions o;
  o.simProfile = dir / "profile.json";
  // In the second run the only disk is in hub socket 3, key Port-1-1.3, and it gets slot 2 back
  // from the stored map. Slot 0 stays empty and the map keeps all four entries.
  auto rt = make(o);
  ASSERT_TRUE(rt);
  rt->refreshNow();
  EXPECT_EQ(PortRecords::Of(rt->station(), 2).Present.load(), 1);
  EXPECT_EQ(PortRecords::Of(rt->station(), 2).PortKey, "Port-1-1.3");
  EXPECT_EQ(PortRecords::Of(rt->station(), 0).Present.load(), 0);
  IniFile ini(own() / kStationIniName);
  EXPECT_EQ(ini.ReadInteger("Ports", "Port-1-1.3", -1), 2);
  EXPECT_EQ(ini.ReadSection("Ports").size(), 4u);
}

// Writes config.dat straight into the simulation folder, which the simulated runtime reads, so the
// counter's writes can be checked in that file.
class SerialCounterTest : public RuntimeTest {
 protected:
  // The demo settings in the Inc mode, counter at `counter`, saved as config.dat.
  void writeConfig(std::int32_t counter) {
    FillDemoSettings(saved, {{0xECD35195, false, 256, 32, 4}});
    saved.setU8(I::kSerialMode, 2);
    saved.setText(I::kSerialNumber, I::kSerialNumberWidth, "ABC");
    saved.SetSerialStartValue(counter);
    ASSERT_TRUE(SaveSettingsFile(own() / "config.dat", saved));
  }
  ConfigImage onDisk() {
    ConfigImage image;
    // The load status is ignored here; callers compare only the values read back.
    LoadSettingsFile(own() / "config.dat", image);
    return image;
  }
  void produce(StationRuntime& rt) {
    rt.refreshNow();
    rt.station().StartAll();
    rt.station().WaitForIdle();
  }
  ConfigImage saved;
};

// From counter 41 the two disks get ABC000042 and ABC000043, and the file then holds 43.
TEST_F(SerialCounterTest, EachStartAdvancesTheCounterInConfigDatAtOnceAndNothingElse) {
  writeConfig(41);
  auto rt = sim(2);
  ASSERT_TRUE(rt);
  {
    // An unsaved edit: the counter's write must not carry it into the file.
    auto lock = rt->settingsLock();
    // Written into the live image, not the file.
    rt->station().config().setText(I::kProductInfo, I::kProductInfoWidth, "Unsaved edit");
  }
  produce(*rt);
  EXPECT_EQ(PortRecords::Of(rt->station(), 0).SerialText, "ABC000042");
  EXPECT_EQ(PortRecords::Of(rt->station(), 1).SerialText, "ABC000043");
  const ConfigImage file = onDisk();
  EXPECT_EQ(file.SerialStartValue(), 43);
  ConfigImage expected = saved;
  expected.SetSerialStartValue(43);
  // Identification's choice (bytes 0 and 5) was already the saved one.
  EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), expected.bytes().begin()));
}

// Both ways of failing must show a red bar with the reason, leave the counter unchanged and leave
// the port idle.
TEST_F(SerialCounterTest, ACounterThatCannotBeStoredOrHasRunOutRefusesTheJob) {
  struct Case {
    const char* name;
    std::int32_t counter;
    bool breakFile;
    std::string text;
  };
  const Case cases[] = {
      {"file replaced by a folder", 41, true,
       "The serial counter cannot be saved to " + (own() / "config.dat").string() +
           " (it is a folder now, not a regular file)"},
      {"numbers used up", 999999, false, "Serial numbers are used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left there, a file or a folder, before writing a new one.
    std::filesystem::remove_all(own() / "config.dat");
    writeConfig(c.counter);
    auto rt = sim(1);
    ASSERT_TRUE(rt);
    if (c.breakFile) {
      std::filesystem::remove(own() / "config.dat");
      std::filesystem::create_directory(own() / "config.dat");
    }
    produce(*rt);
    const PortView v = rt->station().display(0).snapshot();
    EXPECT_EQ(v.colour, BarColour::Red);
    EXPECT_NE(v.text.find(c.text), std::string::npos) << v.text;
    EXPECT_EQ(rt->imageSnapshot().SerialStartValue(), c.counter);
    EXPECT_FALSE(rt->station().busy(0));
    // The runtime is destroyed before the file is checked, so nothing it still holds can rewrite
    // the file.
    rt.reset();
    if (c.breakFile)
      std::filesystem::remove_all(own() / "config.dat");
    else
      EXPECT_EQ(onDisk().SerialStartValue(), c.counter);
  }
}

// Values saved in config.dat reach the station's atomic live options at creation, and a form edit
// publishes at once.
TEST_F(RuntimeTest, SettingsPublishIntoTheStationsLiveOptions) {
  ConfigImage image;
  image.setFlag(I::kNoVerify, true);
  image.setU8(I::kLevelCount, 6);
  image.setU8(I::kScanCount, 3);
  ASSERT_TRUE(SaveSettingsFile(dir / "config.dat", image));
  auto rt = sim(1);
  ASSERT_TRUE(rt);
  LiveOptions& live = rt->station().options();
  EXPECT_TRUE(live.noVerify.load());
  EXPECT_EQ(live.levelCount.load(), 6);
  EXPECT_EQ(live.scanCount.load(), 3);
  {
    auto lock = rt->settingsLock();
    // The lock is released before the live option is read, so the value is already published when
    // the edit returns.
    rt->settings().ScanLevelChanged(4);
  }
  EXPECT_EQ(live.scanLevelIndex.load(), 4);
  EXPECT_TRUE(live.highFormatSelected());
}

TEST_F(RuntimeTest, SavedSettingsKeepIdentificationsChoice) {
  auto rt = sim(1);
  ASSERT_TRUE(rt);
  rt->refreshNow();
  std::string error;
  ASSERT_TRUE(rt->saveSettings(error)) << error;
  EXPECT_FALSE(rt->demoSettings());
  ConfigImage file;
  ASSERT_EQ(LoadSettingsFile(own() / "config.dat", file).status, LoadStatus::Loaded);
  EXPECT_EQ(file.SelectedFlashType(), 0);
  EXPECT_EQ(file.FlashCount(), 1);
  EXPECT_EQ(file.flashTypeCount(), 1u);
}

// The Chinese PRC locale selects ChineseSimplified.lng, so the bar loses the English word pcs
// while the FlashID part stays.
TEST_F(RuntimeTest, TheLocaleChoosesTheMessagesAndTheLanguageFile) {
  RuntimeOptions o;
  o.simDisks = 1;
  o.localeId = kLocaleChinesePrc;
  auto rt = make(o);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->language(), Language::SimplifiedChinese);
  EXPECT_EQ(rt->languageStart().path.filename(), "ChineseSimplified.lng");
  rt->refreshNow();
  const std::string text = rt->station().display(0).snapshot().text;
  EXPECT_EQ(text.find("pcs"), std::string::npos) << text;
  EXPECT_NE(text.find("FlashID = 0xECD35195"), std::string::npos) << text;
}

// The station's settings may name another shipped file for the locale; the
// messages then speak that file's language, so window and messages agree.
TEST_F(RuntimeTest, TheIniCanNameTheLanguageOfTheLocale) {
  // The locale's section names a different shipped file, and both the window's file and the
  // runtime's messages follow it.
  IniFile ini(dir / kStationIniName);
  ASSERT_TRUE(ini.WriteString("0409", "MainForm", "Lang/ChineseTraditional.lng"));
  RuntimeOptions o;
  o.simDisks = 1;
  o.localeId = kLocaleEnglishUs;
  auto rt = make(o);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->language(), Language::TraditionalChinese);
  EXPECT_EQ(rt->languageStart().path, dir / "Lang/ChineseTraditional.lng");
  EXPECT_EQ(rt->languageStart().state, LanguageFileState::Installed);
  // The error text comes from the Traditional Chinese file, not from the locale's default
  // language.
  EXPECT_EQ(rt->station().messages().str(msg::kError), "錯誤");
}

// With hot-plug started, no refreshNow is called: the runtime's own notices must find all three
// disks and later the unplug of slot 1. Slot 0 is untouched by that unplug.
TEST_F(RuntimeTest, HotplugRefreshesByItselfAndSeesAnUnplug) {
  auto rt = sim(3);
  ASSERT_TRUE(rt);
  rt->startHotplug();
  Station& st = rt->station();
  ASSERT_TRUE(WaitFor([&] { return PortRecords::Of(st, 2).Present.load() == 1; }));
  SimulatorOf(*rt)->unplug(1);
  EXPECT_TRUE(WaitFor([&] { return PortRecords::Of(st, 1).Present.load() == 0; }));
  EXPECT_EQ(PortRecords::Of(st, 0).Present.load(), 1);
  SimulatorOf(*rt)->plug(1);
  // Discovery writes the record under the control lock; so does the reader.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto lock = rt->settingsLock();
        return PortRecords::Of(st, 1).Present.load() == 1 &&
               PortRecords::Of(st, 1).FlashTypeIndex == 0;
      }));
  rt->shutdown();
}

// Identification writes the flash-type choice from the enumeration thread
// while the front end reads and saves the settings: one lock keeps them
// apart (ThreadSanitizer checks this test).
TEST_F(RuntimeTest, RefreshesAndSettingsWorkOnTheImageTogether) {
  // The plugger unplugs and replugs disks and asks for refreshes while the main thread saves,
  // snapshots and starts all. The flash-type count must stay 1 throughout, and `done` ends the
  // plugger once the main loop finishes.
  auto rt = sim(4);
  ASSERT_TRUE(rt);
  rt->startHotplug();
  std::atomic<bool> done{false};
  std::thread plugger([&] {
    for (int i = 0; i < 20 && !done; ++i) {
      SimulatorOf(*rt)->unplug(i % 4);
      std::this_thread::sleep_for(10ms);
      SimulatorOf(*rt)->plug(i % 4);
      rt->requestRefresh();
    }
  });
  std::string error;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(rt->saveSettings(error)) << error;
    EXPECT_EQ(rt->imageSnapshot().flashTypeCount(), 1u);
    rt->station().StartAll();
  }
  done = true;
  plugger.join();
  rt->shutdown();
}

}  // namespace
}  // namespace kvx

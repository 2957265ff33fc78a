// What the settings may hold and what ports and jobs take from them: typed
// texts refused past their field, flash-type list edits followed by the
// ports' flash types, and numbers of a simulation profile that must fit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config_test_support.h"
#include "engine/port_records.h"
#include "runtime/simulation_folder.h"
#include "runtime/station_runtime.h"
#include "sim/sim_profile.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using I = ConfigImage;

// A job that runs until the test lets it end.
class GatedSequence : public ProductionSequence {
 public:
  explicit GatedSequence(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  std::int32_t RunProduction(PortJob& job) override {
    // Bounded: a test that never opens the gate still ends.
    test::WaitFor([&] { return open_->load() || job.stopRequested(); }, 120s);
    return 0;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override { return RunProduction(job); }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

class RuntimeInputs : public ::testing::Test {
 protected:
  // Two disks of different flash: the demo settings give one flash type each.
  std::unique_ptr<StationRuntime> start() {
    test::WriteBytes(dir / "p.json", R"({"disks": [
        {"flashId": "0xADDA1095", "blocksPerChip": 512, "pagesPerBlock": 64, "sectorsPerPage": 4},
        {"flashId": "0xECD35195", "blocksPerChip": 256, "pagesPerBlock": 32, "sectorsPerPage": 4}]})");
    RuntimeOptions o;
    o.home = dir.path();
    o.simProfile = dir / "p.json";
    o.localeId = kLocaleEnglishUs;
    o.makeSequence = [gate = gate](ProductionEnvironment) {
      return std::make_unique<GatedSequence>(gate);
    };
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    EXPECT_TRUE(rt) << error;
    return rt;
  }
  std::string nameAt(StationRuntime& rt, int index) {
    return rt.imageSnapshot().flashTypeRecord(std::size_t(index)).FlashName();
  }
  std::string portType(StationRuntime& rt, int port) {
    auto lock = rt.settingsLock();
    const int k = PortRecords::Of(rt.station(), port).FlashTypeIndex;
    return k < 0 ? "" : rt.station().config().flashTypeRecord(std::size_t(k)).FlashName();
  }

  // Where a simulated station keeps its files (made here, so a test may
  // write them before the first start).
  std::filesystem::path own() const {
    std::filesystem::create_directories(dir / kSimulationFolderName);
    return dir / kSimulationFolderName;
  }
  TempDir dir;
  FixedAnswerOperator op{true};
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RuntimeInputs, PortsKeepTheirFlashTypeThroughListEditsAndAGoneOneIsIdentifiedAgain) {
  auto rt = start();
  ASSERT_TRUE(rt);
  rt->refreshNow();
  const std::string first = portType(*rt, 0), second = portType(*rt, 1);
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  ASSERT_NE(first, second);
  FlashTypePage& list = rt->settings().flashTypes();
  {
    auto lock = rt->settingsLock();
    list.Select(1);
    list.Up();  // the two records trade places
  }
  EXPECT_EQ(nameAt(*rt, 0), second);
  EXPECT_EQ(portType(*rt, 0), first);
  EXPECT_EQ(portType(*rt, 1), second);
  {
    auto lock = rt->settingsLock();
    list.Add();
    list.Select(0);
    list.Down();
  }
  EXPECT_EQ(portType(*rt, 0), first);
  EXPECT_EQ(portType(*rt, 1), second);

  // Port 0's record deleted: the port has no flash type, lets its handle go
  // and is identified again by the refresh the edit asked for.
  {
    auto lock = rt->settingsLock();
    list.Select(0);
    ASSERT_EQ(list.names()[0], first);
    list.Delete();
    EXPECT_EQ(PortRecords::Of(rt->station(), 0).FlashTypeIndex, -1);
    EXPECT_FALSE(IsOpen(PortRecords::Of(rt->station(), 0).hDevice));
  }
  EXPECT_EQ(portType(*rt, 1), second);
  EXPECT_TRUE(test::WaitFor([&] {
    auto lock = rt->settingsLock();
    return IsOpen(PortRecords::Of(rt->station(), 0).hDevice);
  })) << "the refresh asked for opened the disk again";
  EXPECT_EQ(portType(*rt, 0), "") << "its flash is no longer in the list";
  EXPECT_EQ(portType(*rt, 1), second);
}

TEST_F(RuntimeInputs, ABusyPortsJobKeepsTheRecordItStartedWith) {
  auto rt = start();
  ASSERT_TRUE(rt);
  rt->refreshNow();
  const std::string first = portType(*rt, 0);
  rt->station().StartAll();
  ASSERT_TRUE(rt->station().busy(0));
  const auto copy = PortRecords::Of(rt->station(), 0).FlashType;
  {
    auto lock = rt->settingsLock();
    FlashTypePage& list = rt->settings().flashTypes();
    list.Select(1);
    list.Up();
    list.Select(1);
    list.Delete();  // the busy port's record
    EXPECT_EQ(PortRecords::Of(rt->station(), 0).FlashType, copy);
    EXPECT_TRUE(IsOpen(PortRecords::Of(rt->station(), 0).hDevice)) << "the job's handle stays";
  }
  gate->store(true);
  rt->station().WaitForIdle();
  EXPECT_EQ(PortRecords::Of(rt->station(), 0).LastResult, 0);
  EXPECT_EQ(portType(*rt, 0), "") << "its record is gone; it never names another";
  rt->shutdown();
}

TEST_F(RuntimeInputs, ATextThatDoesNotFitItsFieldIsRefusedAndTheOldOneKept) {
  auto rt = start();
  ASSERT_TRUE(rt);
  SettingsPages& pages = rt->settings();
  struct Case {
    TextField field;
    std::string fits, tooLong, says;
  };
  const std::vector<Case> cases = {
      {TextField::IsoFile, std::string(259, 'i'), std::string(288, 'i'),
       "IsoFile: at most 259 characters fit (UTF-8 bytes), not 288"},
      {TextField::Zone0FilePath, "content", std::string(260, 'z'), "Zone0FilePath: at most 259"},
      {TextField::FromBlock, "99999", "1000000", "FromBlock: at most 5"},
      {TextField::ToBlock2, "7", "123456", "ToBlock2: at most 5"},
      {TextField::VendorInfo, "12345678", "123456789", "VendorInfo: at most 8"},
      {TextField::ProductInfo, "Stick", std::string(17, 'p'), "ProductInfo: at most 16"},
      {TextField::VolumeLabel1, "LABEL", "ABCDEFGHIJKL", "VolumLabel_1: at most 11"},
      {TextField::PrivatePassword, "secret", std::string(17, 's'), "pZonePassword: at most 16"},
      {TextField::SerialNumber, "SN", std::string(17, '1'), "SerialNumber: at most 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TextFieldName(c.field));
    auto lock = rt->settingsLock();
    EXPECT_EQ(pages.TextChanged(c.field, c.fits).outcome, EditResult::Stored);
    const EditResult r = pages.TextChanged(c.field, c.tooLong);
    EXPECT_EQ(r.outcome, EditResult::Rejected);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_EQ(TextFieldOf(pages.form(), c.field), c.fits);
  }
  // What is saved is what the jobs read.
  {
    auto lock = rt->settingsLock();
    EXPECT_EQ(rt->station().options().fromBlock.load(), 99999);
  }
  std::string error;
  ASSERT_TRUE(rt->saveSettings(error)) << error;
  ConfigImage saved;
  LoadSettingsFile(own() / "config.dat", saved);
  EXPECT_EQ(saved.BlockRangeText(0), "99999");
  EXPECT_EQ(saved.Zone0FilePath(), "content");
}

TEST(SimProfileNumbers, EveryThirtyTwoBitFieldRefusesWhatDoesNotFit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"disks": [{"chips": 4294967297}]})", "disks[0].chips"},
      {R"({"disks": [{"blocksPerChip": 4294967424}]})", "disks[0].blocksPerChip"},
      {R"({"disks": [{"pagesPerBlock": 4294967360}]})", "disks[0].pagesPerBlock"},
      {R"({"disks": [{"sectorsPerPage": 4294967300}]})", "disks[0].sectorsPerPage"},
      {R"({"disks": [{"flashId": "0x1ECD35195"}]})", "disks[0].flashId"},
      {R"({"disks": [{"chipSelects": [{"lane0": 4294967296}]}]})", "chipSelects.lane0"},
      {R"({"disks": [{"defects": {"factoryBadBlocks": [4294967300]}}]})", "factoryBadBlocks"},
      {R"({"disks": [{"defects": {"weakPages": [{"block": 4294967297, "page": 1}]}}]})",
       "weakPages.block"},
      {R"({"disks": [{"defects": {"wearOut": [{"block": 3, "erases": 4294967297}]}}]})",
       "wearOut.erases"},
      {R"({"disks": [{"faults": {"timeouts": [{"opcode": 1, "nth": 4294967297}]}}]})",
       "timeouts.nth"},
      {R"({"disks": [{"faults": {"senses": [{"opcode": 1, "key": 3, "count": 4294967296}]}}]})",
       "senses.count"},
  };
  for (const auto& [json, where] : cases) {
    SCOPED_TRACE(json);
    try {
      sim::ParseProfile(json);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("above 4294967295"), std::string::npos) << e.what();
    }
  }
  // The largest value that fits still parses (and is then range-checked as before).
  EXPECT_EQ(sim::ParseProfile(R"({"disks": [{"flashId": "0xFFFFFFFF"}]})").disks[0].ids[0].lane0,
            0xFFFFFFFFu);
}

}  // namespace
}  // namespace kvx

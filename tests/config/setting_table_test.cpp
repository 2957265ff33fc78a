#include "config/setting_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "config_test_support.h"

namespace kvx {
namespace {

using test::ReadBytes;
using test::TempDir;

const std::vector<std::string> kEccOptions = {"e0", "e1", "e2"};

// A station folder with two flash types and the form started on its image,
// as the runtime starts it.
class SettingTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  ConfigImage image;
  LiveOptions live;
  test::RecordingOperator op;
  MessageCatalogue messages{Language::English};
  SettingsPages pages{image, live, op, messages, dir.path()};

  void SetUp() override {
    for (const char* n : {"ft0", "ft1"})
      image.flashTypeRecord(std::size_t(n[2] - '0')).setFlashName(n);
    pages.Start(kEccOptions);
  }

  std::string Saved(SettingsPages& p, const std::string& file) {
    SettingsStore store(dir / file);
    EXPECT_TRUE(p.SaveSettings(store));
    return ReadBytes(dir / file);
  }
};

// A value the row accepts that differs from what the form shows now, and
// what `get` shows after it.
std::pair<std::string, std::string> NewValue(const SettingRow& row, const std::string& now) {
  switch (row.type) {
    case SettingType::Tick:
      return now == "1" ? std::pair{"0", "0"} : std::pair{"1", "1"};
    case SettingType::Choice:
    case SettingType::Number:
    case SettingType::Size: {
      const std::string v = std::to_string(now == std::to_string(row.max) ? row.min : row.max);
      return {v, v};
    }
    case SettingType::Text:
      return {std::string(std::size_t(row.max), 'x'), std::string(std::size_t(row.max), 'x')};
    case SettingType::HexCode:
      return {"0xBEEF", "0xBEEF"};
    case SettingType::HexByte:
      return {"1A", "1A"};
    case SettingType::Decimal:
      return {"12.5", "12.5"};
    case SettingType::List:
      if (row.name == "FlashTypeList") return {"ft1", "1"};
      if (row.name == "EccOpen") return {"e2", "2"};
      return {"3", "3"};  // ScanLevel, with the default four levels
    case SettingType::Computed:
      break;
  }
  return {};
}

// Every row that can be set: the value goes through the form, is saved at
// the row's place in config.dat, and a station started on that file shows it.
TEST_F(SettingTableTest, EachSettingRoundTripsThroughTheFormAndConfigDat) {
  const std::string baseline = Saved(pages, "baseline.dat");
  for (const SettingRow& row : SettingTable()) {
    if (!row.set) continue;
    SCOPED_TRACE(row.name);
    ConfigImage freshImage;
    ASSERT_EQ(LoadSettingsFile(dir / "baseline.dat", freshImage).status, LoadStatus::Loaded);
    SettingsPages fresh{freshImage, live, op, messages, dir.path()};
    fresh.Start(kEccOptions);
    // The save keeps the CD-ROM image's name only for a CD-ROM zone 0.
    if (row.name == "IsoFile") {
      ASSERT_EQ(SettingNamed("DiskType_0").set(fresh, "CDROM"), "");
    }
    const auto [value, shown] = NewValue(row, row.get(fresh.form()));
    ASSERT_EQ(row.set(fresh, value), "") << value;
    EXPECT_EQ(row.get(fresh.form()), shown);

    const std::string saved = Saved(fresh, "changed.dat");
    ASSERT_EQ(saved.size(), baseline.size());
    bool changedAtItsPlace = false;
    for (std::size_t b = row.offset; b < std::min(row.offset + 4, saved.size()); ++b)
      changedAtItsPlace |= saved[b] != baseline[b];
    EXPECT_TRUE(changedAtItsPlace) << "nothing changed at byte " << row.offset;

    ConfigImage reloaded;
    ASSERT_EQ(LoadSettingsFile(dir / "changed.dat", reloaded).status, LoadStatus::Loaded);
    SettingsPages again{reloaded, live, op, messages, dir.path()};
    again.Start(kEccOptions);
    EXPECT_EQ(row.get(again.form()), shown) << "after config.dat was read again";
  }
}

// A value outside a row's range or choices is refused with the range in the
// message, and neither the form nor the image changes.
TEST_F(SettingTableTest, OutOfRangeValuesAreRefusedWithTheRowsRange) {
  const std::string before(reinterpret_cast<const char*>(image.bytes().data()),
                           image.bytes().size());
  int refused = 0;
  for (const SettingRow& row : SettingTable()) {
    if (!row.set) continue;
    std::vector<std::string> wrong;
    switch (row.type) {
      case SettingType::Tick:
        wrong = {"2", "maybe"};
        break;
      case SettingType::Choice:
      case SettingType::Number:
      case SettingType::Size:
        wrong = {std::to_string(std::int64_t(row.min) - 1),
                 std::to_string(std::int64_t(row.max) + 1)};
        break;
      case SettingType::Text:
        wrong = {std::string(std::size_t(row.max) + 1, 'x')};
        break;
      default:
        continue;
    }
    for (const std::string& v : wrong) {
      SCOPED_TRACE(row.name + "=" + v);
      const std::string shown = row.get(pages.form());
      const std::string error = row.set(pages, v);
      EXPECT_NE(error.find(std::to_string(row.max)), std::string::npos) << error;
      if (row.type == SettingType::Number || row.type == SettingType::Size ||
          (row.type == SettingType::Choice && row.name != "SerialMode")) {
        EXPECT_NE(error.find(row.rangeText()), std::string::npos) << error;
      }
      EXPECT_EQ(row.get(pages.form()), shown);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.bytes().data()), image.bytes().size()),
            before);
}

TEST_F(SettingTableTest, TheSerialCounterIsSetThroughTheFormWithinItsRange) {
  const SettingRow& row = SettingNamed("SerialStartValue");
  EXPECT_EQ(row.set(pages, "1000000"), "expected 0..999999");
  EXPECT_EQ(row.set(pages, "-1"), "expected 0..999999");
  EXPECT_EQ(image.SerialStartValue(), 0);
  ASSERT_EQ(row.set(pages, "999999"), "");
  EXPECT_EQ(image.SerialStartValue(), 999999);
  // The save applies the form without touching the counter a job may have
  // advanced since: the image's value is what is written.
  image.SetSerialStartValue(1000);
  ConfigImage saved;
  Saved(pages, "config.dat");
  LoadSettingsFile(dir / "config.dat", saved);
  EXPECT_EQ(saved.SerialStartValue(), 1000);
}

TEST(SettingTable, NamesAreUniqueAndFound) {
  std::set<std::string> seen;
  for (const SettingRow& row : SettingTable()) {
    std::string lower = row.name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(lower).second) << row.name << " twice";
    EXPECT_EQ(FindSetting(lower), &row);
  }
  EXPECT_EQ(FindSetting("NoSuchSetting"), nullptr);
}

// README's list of settings is the table's: a row added, removed or given
// another range without README following fails here.
TEST(SettingTable, ReadmeListsEverySetting) {
  const std::string readme =
      ReadBytes(std::filesystem::path(KVX_TEST_DATA_DIR) / ".." / ".." / "README.md");
  const std::string begin = "<!-- settings table: made from src/config/setting_table.cpp -->\n";
  const std::string end = "<!-- end of settings table -->";
  const auto from = readme.find(begin);
  const auto to = readme.find(end);
  ASSERT_NE(from, std::string::npos) << "README.md lacks the line " << begin;
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), SettingsMarkdown())
      << "README.md's settings table should read:\n"
      << SettingsMarkdown();
}

}  // namespace
}  // namespace kvx

// The default station folder: a build tree is its own; an installed station
// uses the user's data folder, made with the shipped language files.
#include "runtime/station_folder.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"

namespace kvx {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(StationFolder, ABuildTreeKeepsItsOwnFolder) {
  TempDir dir;
  fs::create_directories(dir / "Lang");
  const StationFolder f = DefaultStationFolder(dir.path(), "/nowhere", "/nowhere");
  EXPECT_EQ(f.path, dir.path());
  EXPECT_TRUE(f.error.empty());
  EXPECT_TRUE(InstalledShareFolder(dir.path()).empty());
}

TEST(StationFolder, AnInstalledStationUsesTheDataFolderAndKeepsTheOperatorsFiles) {
  TempDir dir;
  fs::create_directories(dir / "usr/bin");
  fs::create_directories(dir / "usr/share/kvx-station/Lang");
  test::WriteBytes(dir / "usr/share/kvx-station/Lang/English.lng", "shipped");
  test::WriteBytes(dir / "usr/share/kvx-station/Lang/ChineseSimplified.lng", "shipped zh");
  const fs::path bin = dir / "usr/bin";
  EXPECT_EQ(InstalledShareFolder(bin), dir / "usr/share/kvx-station");

  const std::string xdg = (dir / "xdg").string(), home = (dir / "home").string();
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;  // empty: an error
  } cases[] = {
      {xdg.c_str(), "/unused", dir / "xdg/kvx-station"},
      {nullptr, home.c_str(), dir / "home/.local/share/kvx-station"},
      {"relative/xdg", home.c_str(), dir / "home/.local/share/kvx-station"},
      {nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    const StationFolder f = DefaultStationFolder(bin, c.xdg, c.home);
    if (c.expected.empty()) {
      EXPECT_FALSE(f.error.empty());
      continue;
    }
    EXPECT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.path, c.expected);
    EXPECT_EQ(test::ReadBytes(c.expected / "Lang/English.lng"), "shipped");
    EXPECT_EQ(test::ReadBytes(c.expected / "Lang/ChineseSimplified.lng"), "shipped zh");
  }
  // A file the operator changed is never overwritten by a later start.
  test::WriteBytes(dir / "xdg/kvx-station/Lang/English.lng", "edited");
  DefaultStationFolder(bin, xdg.c_str(), nullptr);
  EXPECT_EQ(test::ReadBytes(dir / "xdg/kvx-station/Lang/English.lng"), "edited");
}

}  // namespace
}  // namespace kvx

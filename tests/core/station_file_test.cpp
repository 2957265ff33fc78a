// The one way the station opens its files: links are not followed, pipes and
// folders are refused without blocking, new files are not readable by all,
// an existing file keeps its mode, and a clean-up never removes a temporary
// file another process is still writing.
#include "core/station_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/config_test_support.h"
#include "support/file_modes.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::TempDir;
using test::Umask;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What each way of opening reports: an empty text when it opened, else the
// operator's message.
struct Opener {
  const char* name;
  std::function<std::string(const fs::path&)> open;
};

const std::vector<Opener>& Openers() {
  static const std::vector<Opener> all = {
      {"read",
       [](const fs::path& p) {
         const OpenedFile f = OpenFileForReading(p);
         return f ? std::string() : f.message;
       }},
      {"read whole",
       [](const fs::path& p) {
         std::string text, message;
         return ReadWholeFile(p, 1 << 20, text, message) ? std::string() : message;
       }},
      {"append",
       [](const fs::path& p) {
         OpenedFile f = OpenFileForAppend(p);
         if (f) WriteAllTo(f.fd.get(), "row\n", 4);
         return f ? std::string() : f.message;
       }},
      {"overwrite",
       [](const fs::path& p) {
         OpenedFile f = OpenFileForOverwrite(p);
         if (f) WriteAllTo(f.fd.get(), "new", 3);
         return f ? std::string() : f.message;
       }},
      {"replace",
       [](const fs::path& p) {
         const FileStep r = ReplaceFileBytes(p, Bytes("new"));
         return r.error ? r.step : std::string();
       }},
  };
  return all;
}

TEST(StationFile, PlantedLinksPipesAndFoldersAreRefusedByNameAndTheVictimIsUntouched) {
  struct Plant {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& victim)> make;
    const char* says;
  };
  const std::vector<Plant> plants = {
      {"a link to a victim file",
       [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
       "symbolic link"},
      {"a dangling link",
       [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim.string() + ".none", at);
       },
       "symbolic link"},
      {"a named pipe", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); },
       "named pipe"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "folder"},
  };
  for (const Opener& opener : Openers()) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(opener.name) + " of " + plant.what);
      TempDir folder, elsewhere;
      const fs::path victim = elsewhere / "victim";
      test::WriteBytes(victim, "precious");
      ::chmod(victim.c_str(), 0644);
      const fs::path at = folder / "config.dat";
      plant.make(at, victim);
      const auto kind = fs::symlink_status(at).type();
      // A pipe without a reader or writer: an open that waited would hang
      // here (the test's timeout ends it).
      const std::string message = opener.open(at);
      EXPECT_NE(message.find(plant.says), std::string::npos) << message;
      if (opener.name != std::string("replace")) {
        EXPECT_NE(message.find(at.string()), std::string::npos) << message;
      }
      EXPECT_EQ(test::ReadBytes(victim), "precious");
      EXPECT_EQ(ModeOf(victim), 0644u);
      EXPECT_EQ(fs::symlink_status(at).type(), kind) << "the planted thing was replaced";
      EXPECT_FALSE(fs::exists(elsewhere / "victim.none"));
    }
  }
}

TEST(StationFile, NewFilesAreTheOwnersOnlyOrTheSharedGroupsWhateverTheUmask) {
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    for (const bool shared : {false, true}) {
      for (const Opener& opener : Openers()) {
        if (opener.name == std::string("read") || opener.name == std::string("read whole"))
          continue;
        SCOPED_TRACE(std::string(opener.name) + ", umask " + std::to_string(mask) +
                     (shared ? ", set-group-ID folder" : ""));
        TempDir folder;
        if (shared) {
          ASSERT_EQ(::chmod(folder.path().c_str(), 02770), 0);
        }
        const Umask umask(mask);
        EXPECT_EQ(opener.open(folder / "f"), "");
        EXPECT_EQ(ModeOf(folder / "f"), shared ? 0660u : 0600u);
      }
    }
  }
}

TEST(StationFile, AnExistingFileKeepsItsMode) {
  for (const Opener& opener : Openers()) {
    for (const mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0600)}) {
      SCOPED_TRACE(std::string(opener.name) + " " + std::to_string(mode));
      TempDir folder;
      test::WriteBytes(folder / "f", "old");
      ASSERT_EQ(::chmod((folder / "f").c_str(), mode), 0);
      EXPECT_EQ(opener.open(folder / "f"), "");
      EXPECT_EQ(ModeOf(folder / "f"), mode);
    }
  }
}

TEST(StationFile, ReplaceKeepsWhatTheFillWroteAndLeavesNoTemporary) {
  TempDir folder;
  test::WriteBytes(folder / "f", "old");
  EXPECT_FALSE(ReplaceFileBytes(folder / "f", Bytes("new")).error);
  EXPECT_EQ(test::ReadBytes(folder / "f"), "new");
  const FileStep failed = ReplaceFileCrashSafe(folder / "f", [](int) {
    errno = ENOSPC;
    return "write";
  });
  EXPECT_EQ(failed.step, "write");
  EXPECT_EQ(test::ReadBytes(folder / "f"), "new");
  // Nothing but the file: no temporary, and no lock file in a folder no
  // station cleans up.
  for (const auto& e : fs::directory_iterator(folder.path()))
    EXPECT_EQ(e.path().filename(), "f");
}

// A temporary left by a kill is removed; one whose writer is still at work
// (it holds the folder's lock) is not, in this process or another.
TEST(StationFile, TheCleanUpRemovesNoTemporaryWhileAReplaceIsUnderWay) {
  TempDir folder;
  const fs::path file = folder / "config.dat";
  const fs::path stale = folder / ".config.dat.a1B2c3";
  // A station's start cleans up first, and so makes the folder's lock file.
  EXPECT_TRUE(RemoveStaleTemporaries(file).empty());
  EXPECT_TRUE(fs::is_regular_file(folder / kFolderLockName));
  test::WriteBytes(stale, "left by a kill");
  bool sawItDuringTheReplace = false;
  const FileStep r = ReplaceFileCrashSafe(file, [&](int fd) -> const char* {
    // The replace's own temporary exists now, and so does the stale file.
    EXPECT_TRUE(RemoveStaleTemporaries(file).empty());
    sawItDuringTheReplace = fs::exists(stale);
    return WriteAllTo(fd, "v", 1) ? nullptr : "write";
  });
  EXPECT_FALSE(r.error) << r.step;
  EXPECT_TRUE(sawItDuringTheReplace);
  EXPECT_EQ(test::ReadBytes(file), "v");
  const auto removed = RemoveStaleTemporaries(file);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], stale);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(StationFile, ALockFilePlantedAsALinkIsNotFollowed) {
  TempDir folder, elsewhere;
  const fs::path victim = elsewhere / "victim";
  test::WriteBytes(victim, "precious");
  fs::create_symlink(victim, folder / kFolderLockName);
  test::WriteBytes(folder / ".config.dat.a1B2c3", "left by a kill");
  EXPECT_FALSE(ReplaceFileBytes(folder / "config.dat", Bytes("v")).error);
  // Without its lock the clean-up cannot know that no one is writing.
  EXPECT_TRUE(RemoveStaleTemporaries(folder / "config.dat").empty());
  EXPECT_EQ(test::ReadBytes(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(folder / kFolderLockName));
}

}  // namespace
}  // namespace kvx

#pragma once
// File modes in tests of how the station creates its files: the mode bits of
// a path (not following a link) and a umask that holds for one scope.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kvx::test {

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Restores the umask at the end of a scope (a station started in it
// inherits it).
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

}  // namespace kvx::test

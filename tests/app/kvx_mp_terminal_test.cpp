// kvx-mp in a terminal of 80 columns and 24 rows, as an operator runs it: the
// built executable on a pseudo-terminal, its whole output read back through a
// small terminal model.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/screen_model.h"
#include "config/config_test_support.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

int Count(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

TEST(KvxMpTerminal, SixtyFourDisksIn80x24RedrawInPlace) {
  test::TempDir home;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    const std::string h = home.path().string();
    const char* binary = std::getenv("KVX_MP_UNDER_TEST");
    if (!binary) binary = KVX_MP_BINARY;
    ::execl(binary, binary, "--home", h.c_str(), "--sim", "64", "produce", nullptr);
    ::_exit(127);
  }
  // Everything it writes until it closes the terminal, within a bound.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) break;
    char buf[8192];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, std::size_t(n));
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // EIO: the run ended
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "kvx-mp did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  test::Screen screen(80, 24);
  screen.feed(output);
  EXPECT_EQ(screen.overflows(), 0) << "a line was wider than the terminal";
  const auto all = screen.all();
  // The view was redrawn in place many times; the scroll-back holds it once.
  EXPECT_EQ(Count(all, "64 ports:"), 1) << output.size() << " bytes written";
  EXPECT_EQ(Count(all, "64 ports: 64 passed, 0 failed, 0 running"), 1);
  EXPECT_EQ(Count(all, "Yield: started 64, passed 64, failed 0"), 1);
}

}  // namespace
}  // namespace kvx

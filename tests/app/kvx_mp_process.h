#pragma once
// kvx-mp as a user runs it: the built executable as a process of its own, its
// exit status, stdout and stderr. Output goes to files in a scratch folder, so
// the station sees no terminal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config_test_support.h"
#include "support/wait_for.h"

namespace kvx::test {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal; -1 when it had to be killed
  std::string out, err;
};

class KvxMp {
 public:
  explicit KvxMp(std::filesystem::path scratch) : dir_(std::move(scratch)) {}
  // Runs `binary` (another of the station's programs) the same way.
  KvxMp(std::filesystem::path scratch, std::string binary)
      : dir_(std::move(scratch)), binary_(std::move(binary)) {}

  // Starts kvx-mp with `args` in `cwd` (the test's own folder when empty);
  // the environment gets LANG=`lang` and `env`. KVX_MP_UNDER_TEST runs
  // another build (an older one, to see a case fail there).
  pid_t spawn(const std::vector<std::string>& args, const std::string& lang = "C",
              const std::filesystem::path& cwd = {},
              const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    const std::string outPath = (dir_ / "stdout").string(), errPath = (dir_ / "stderr").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // No terminal to answer questions on, however the tests are started.
      if (const int in = ::open("/dev/null", O_RDONLY); in >= 0) ::dup2(in, 0);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::setenv("LANG", lang.c_str(), 1);
      ::unsetenv("LC_ALL");
      ::unsetenv("LC_MESSAGES");
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const char* binary = std::getenv("KVX_MP_UNDER_TEST");
      if (!binary) binary = KVX_MP_BINARY;
      if (!binary_.empty()) binary = binary_.c_str();
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary, argv.data());
      ::_exit(127);
    }
    return pid;
  }
  Outcome wait(pid_t pid) const {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return outcome(raw);
  }
  Outcome run(const std::vector<std::string>& args, const std::string& lang = "C") const {
    return wait(spawn(args, lang));
  }
  std::string stdoutSoFar() const { return ReadBytes(dir_ / "stdout"); }
  // True once the process has a handler for `sig` (its SigCgt mask).
  static bool catches(pid_t pid, int sig) {
    const std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // The outcome of a process that ends within `limit`; one that does not is
  // killed and reported with status -1 (a hang is a failure, not a stuck suite).
  Outcome waitAtMost(pid_t pid, std::chrono::milliseconds limit) const {
    int raw = 0;
    if (WaitFor([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit)) return outcome(raw);
    ::kill(pid, SIGKILL);
    Outcome r = wait(pid);
    r.status = -1;
    return r;
  }

 private:
  Outcome outcome(int raw) const {
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = ReadBytes(dir_ / "stdout");
    r.err = ReadBytes(dir_ / "stderr");
    return r;
  }

  std::filesystem::path dir_;
  std::string binary_;
};

}  // namespace kvx::test

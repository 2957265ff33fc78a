#pragma once
// A PostgreSQL server of a test's own: initdb and pg_ctl into a temporary
// folder, listening on a free port of 127.0.0.1 only, stopped and removed at
// the end. initdb refuses to run as root, so under root the server runs as
// the unprivileged user "nobody" (setpriv) in a folder that user owns.
//
// The server binaries come from Debian's postgresql package (scripts/
// install-deps.sh). Without them a test fails and says so; KVX_NO_POSTGRES=1
// lets the tests that need a server skip instead.

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvx::test {

class PostgresServer {
 public:
  PostgresServer() { start(); }
  ~PostgresServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Empty while the server runs; else why it does not.
  const std::string& error() const { return error_; }
  bool running() const { return running_; }
  int port() const { return port_; }
  std::string url() const {
    return "postgresql://kvx@127.0.0.1:" + std::to_string(port_) + "/postgres";
  }

  // Stops the server at once (as a crash or a pulled cable would); the data
  // stays, so start() brings the same database back on the same port.
  void stop() {
    if (!running_) return;
    run(ctl() + " -D " + data() + " -m immediate -w stop");
    running_ = false;
  }

  bool start() {
    if (running_) return true;
    if (dir_.empty() && !create()) return false;
    // The port chosen once; a restart keeps it, as a real server would.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = FreePort();
      const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.string() +
                                  " -c listen_addresses=127.0.0.1 -c fsync=off"
                                  " -c max_connections=200";
      running_ = run(ctl() + " -D " + data() + " -o '" + options + "' -l " +
                     (dir_ / "server.log").string() + " -w -t 60 start") == 0;
    }
    if (!running_) error_ = "the test server did not start; see " + (dir_ / "server.log").string();
    else error_.clear();
    return running_;
  }

  // Why the tests cannot have a server on this machine, or empty.
  static std::string BinariesMissing() {
    return BinDir().empty() ? "PostgreSQL server binaries (initdb, pg_ctl) not found; install "
                              "Debian's postgresql package (scripts/install-deps.sh)"
                            : "";
  }

 private:
  static std::string BinDir() {
    if (const char* env = std::getenv("KVX_PG_BINDIR")) return env;
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
      if (std::filesystem::exists(e.path() / "bin" / "pg_ctl", ec)) found.push_back(e.path() / "bin");
    if (found.empty()) return {};
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::stoi(a.parent_path().filename().string()) <
             std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
  }

  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

  // Under root, every server command runs as nobody.
  std::string as() const {
    return ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  }
  std::string ctl() const { return as() + BinDir() + "/pg_ctl"; }
  std::string data() const { return (dir_ / "data").string(); }
  int run(const std::string& command) const {
    return std::system((command + " >>" + (dir_ / "commands.log").string() + " 2>&1").c_str());
  }

  bool create() {
    const std::string bin = BinDir();
    if (bin.empty()) {
      error_ = BinariesMissing();
      return false;
    }
    char pattern[] = "/tmp/kvx-pg-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error_ = "no temporary folder for the test server";
      return false;
    }
    dir_ = pattern;
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(pattern, nobody->pw_uid, nobody->pw_gid) != 0) {
        error_ = "the test server's folder cannot be given to the user nobody";
        return false;
      }
    }
    if (run(as() + bin + "/initdb -D " + data() + " -U kvx -A trust -E UTF8 --no-sync") != 0) {
      error_ = "initdb failed; see " + (dir_ / "commands.log").string();
      return false;
    }
    return true;
  }

  std::filesystem::path dir_;
  std::string error_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace kvx::test

// In a test body: the server must run. Without binaries the test fails with
// the reason, unless KVX_NO_POSTGRES=1 asks to skip.
#define KVX_REQUIRE_POSTGRES(server)                                                  \
  do {                                                                                \
    const std::string kvxMissing = ::kvx::test::PostgresServer::BinariesMissing();    \
    if (!kvxMissing.empty()) {                                                        \
      const char* kvxSkip = std::getenv("KVX_NO_POSTGRES");                           \
      if (kvxSkip && std::string(kvxSkip) == "1") GTEST_SKIP() << kvxMissing;         \
      FAIL() << kvxMissing << " (set KVX_NO_POSTGRES=1 to skip)";                     \
    }                                                                                 \
    ASSERT_TRUE((server).running()) << (server).error();                              \
  } while (0)

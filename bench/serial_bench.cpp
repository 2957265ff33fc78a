// Serial allocations per second from 64 ports of three stations against one
// local PostgreSQL server. A benchmark, not a test: it measures and prints.
//
//   serial_bench [URL] [seconds]
//
// Without a URL it starts a server of its own in a temporary folder (as the
// tests do). Each station is one PostgresBackend (one connection, as a
// station has); its 64 ports are 64 threads taking numbers of one shared
// prefix. A second pass gives every port a connection of its own, the worst
// case for row-lock contention on the counter.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "postgres/postgres_backend.h"
#include "support/postgres_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pass {
  double perSecond = 0;
  long taken = 0;
  long failed = 0;
  bool distinct = true;
};

Pass Run(const std::string& url, int connections, int ports, double seconds,
         const std::string& prefix) {
  std::vector<std::unique_ptr<kvx::PostgresBackend>> dbs;
  for (int c = 0; c < connections; ++c)
    dbs.push_back(std::make_unique<kvx::PostgresBackend>(url, "bench-" + std::to_string(c)));
  for (auto& db : dbs) db->reachable();  // connect and set up outside the timing
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::vector<std::vector<std::int32_t>> numbers{static_cast<std::size_t>(ports)};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < ports; ++p)
      threads.emplace_back([&, p] {
        kvx::PostgresBackend& db = *dbs[std::size_t(p % connections)];
        while (!stop.load()) {
          const auto t = db.takeSerial(prefix, 0);
          if (t.number) numbers[std::size_t(p)].push_back(*t.number);
          else failed.fetch_add(1);
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Pass pass;
  std::set<std::int32_t> all;
  for (const auto& n : numbers) {
    pass.taken += long(n.size());
    all.insert(n.begin(), n.end());
  }
  pass.distinct = long(all.size()) == pass.taken;
  pass.failed = failed.load();
  pass.perSecond = double(pass.taken) / elapsed;
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kvx::test::PostgresServer> own;
  std::string url = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  if (url.empty()) {
    own = std::make_unique<kvx::test::PostgresServer>();
    if (!own->running()) {
      std::fprintf(stderr, "serial_bench: %s\n", own->error().c_str());
      return 1;
    }
    url = own->url();
  }
  std::printf("%-44s %10s %10s %8s %s\n", "pass", "takes/s", "taken", "failed", "distinct");
  const struct {
    const char* name;
    int connections;
  } passes[] = {{"3 stations x 64 ports, one connection each", 3},
                {"192 ports, a connection per port", 192}};
  int n = 0;
  for (const auto& p : passes) {
    const Pass r = Run(url, p.connections, 192, seconds, "BENCH" + std::to_string(n++));
    std::printf("%-44s %10.0f %10ld %8ld %s\n", p.name, r.perSecond, r.taken, r.failed,
                r.distinct ? "yes" : "NO");
  }
  return 0;
}

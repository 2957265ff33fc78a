// The line's view under load: 50 clients refreshing the page and the JSON as
// fast as they can for a minute while three stations record jobs and beat
// into the same database. A benchmark, not a test: it measures and prints.
//
//   line_view_bench [seconds] [clients]
//
// It starts a PostgreSQL server of its own in a temporary folder (as the
// tests do) and runs `kvx-mp serve` in this process on a free port of
// 127.0.0.1. The production is simulated at the database: each station
// writes a batch of 16 job records (one socket failing) every 200 ms and
// beats every second, which is far more than a real line writes.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "app/mp/mp_run.h"
#include "engine/report/production_backend.h"
#include "postgres/postgres_backend.h"
#include "postgres/postgres_presence.h"
#include "support/postgres_server.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  kvx::test::PostgresServer server;
  if (!server.running()) {
    std::fprintf(stderr, "no database server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string url = server.url();
  {
    kvx::PostgresBackend setup(url, "setup");
    if (!setup.reachable()) return 1;
  }

  // The production.
  std::atomic<bool> stop{false};
  std::atomic<long> recorded{0};
  std::vector<std::thread> stations;
  for (int s = 0; s < 3; ++s)
    stations.emplace_back([&, s] {
      const std::string name = "bench-" + std::to_string(s);
      kvx::PostgresBackend db(url, name);
      kvx::PostgresPresence presence(url, [](std::string&) { return true; });
      auto lastBeat = Clock::now() - std::chrono::seconds(2);
      long n = 0;
      while (!stop.load()) {
        std::vector<kvx::JobRecord> batch;
        for (int k = 0; k < 16; ++k, ++n) {
          kvx::JobRecord r;
          r.jobId = kvx::NewJobId(name);
          r.station = name;
          r.finishedAt = kvx::LocalIsoTimestamp();
          r.job.slot = k;
          r.job.portKey = "1-1." + std::to_string(k);
          r.job.result = k == 3 ? 7 : 0;
          r.job.failure = k == 3 ? "write failed" : "";
          r.job.bin = 1;
          batch.push_back(r);
        }
        if (db.recordJobs(batch).empty()) recorded += 16;
        if (Clock::now() - lastBeat > std::chrono::seconds(1)) {
          presence.beat({name, "bench", "bench", 16, 16, false, false});
          lastBeat = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });

  // The server, in this process, on a free port.
  std::atomic<int> interrupt{0};
  std::FILE* err = std::tmpfile();
  kvx::mp::MpOptions o;
  o.command = kvx::mp::Command::Serve;
  o.databaseUrl = url;
  o.listen = "127.0.0.1:0";
  kvx::mp::RunContext c;
  c.err = err;
  c.interrupt = &interrupt;
  std::thread serve([&] { kvx::mp::ServeCommand(o, c); });
  std::string address;
  for (int i = 0; i < 2000 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fflush(err);
    std::rewind(err);
    char buf[1024] = {};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, err);
    std::smatch m;
    const std::string text(buf, got);
    if (std::regex_search(text, m, std::regex("http://([0-9.]+:[0-9]+)/"))) address = m[1];
  }
  if (address.empty()) {
    std::fprintf(stderr, "the server did not start\n");
    interrupt = 2;
    stop = true;
    serve.join();
    for (auto& t : stations) t.join();
    return 1;
  }
  const int port = std::stoi(address.substr(address.rfind(':') + 1));

  std::vector<std::vector<double>> latencies{static_cast<std::size_t>(clients)};
  std::atomic<long> errors{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  {
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
      threads.emplace_back([&, k] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(30, 0);
        for (int i = 0; Clock::now() < end; ++i) {
          const auto t0 = Clock::now();
          const auto r = client.Get(i % 2 ? "/api/line" : "/");
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!r || r->status != 200) ++errors;
          else latencies[std::size_t(k)].push_back(ms);
        }
      });
    for (auto& t : threads) t.join();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  interrupt = 2;
  serve.join();
  stop = true;
  for (auto& t : stations) t.join();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::size_t(p * double(all.size() - 1))]; };
  std::printf("clients %d, %.1f s: %zu answers (%.0f/s), %ld errors; latency ms p50 %.1f p95 %.1f "
              "p99 %.1f max %.1f; %ld job records written meanwhile\n",
              clients, took, all.size(), double(all.size()) / took, errors.load(), pct(0.5),
              pct(0.95), pct(0.99), all.empty() ? 0.0 : all.back(), recorded.load());
  return errors.load() == 0 ? 0 : 1;
}

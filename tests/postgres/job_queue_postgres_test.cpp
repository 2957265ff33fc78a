// The job-record queue against a real PostgreSQL server: a record the server
// refuses never holds the others back, and across a stopped server, a full
// disk and a refused record every finished job arrives once.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "config/config_test_support.h"
#include "engine/report/job_recorder.h"
#include "postgres/postgres_backend.h"
#include "support/job_queue_files.h"
#include "support/postgres_server.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

std::string Value(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string value = "<no connection>";
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                                                                     : PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return value;
}

JobRecord Job(const std::string& id, const std::string& finishedAt = "2026-12-13T02:00:00+0000") {
  JobRecord r;
  r.jobId = id;
  r.station = "line-1";
  r.finishedAt = finishedAt;
  r.job.portKey = "Port-1-1.1";
  r.job.devicePath = "sim:0";
  r.job.colour = "blue";
  r.job.serial = "Q" + id;
  return r;
}

struct Problems {
  std::mutex m;
  std::vector<std::string> said;
  JobRecorder::ProblemSink sink() {
    return [this](const std::string& p) {
      std::lock_guard l(m);
      said.push_back(p);
    };
  }
  bool contains(const std::string& text) {
    std::lock_guard l(m);
    for (const auto& p : said)
      if (p.find(text) != std::string::npos) return true;
    return false;
  }
};

class JobQueuePostgres : public ::testing::Test {
 protected:
  test::PostgresServer server;
  test::TempDir dir;
  fs::path queue = dir / kJobQueueFileName;
};

TEST_F(JobQueuePostgres, ARefusedRecordMovesAsideAndAllOthersAreStored) {
  KVX_REQUIRE_POSTGRES(server);
  // Queued by a station whose clock or code wrote an impossible date.
  {
    std::ofstream out(queue);
    for (const JobRecord& r :
         {Job("r1"), Job("r2"), Job("bad", "2026-13-45T02:00:00+0000"), Job("r4"), Job("r5")})
      out << JobRecordToJsonLine(r) << "\n";
  }
  PostgresBackend db(server.url(), "line-1");
  Problems problems;
  JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
  recorder.setProblemSink(problems.sink());
  EXPECT_EQ(recorder.flush(), 0u) << recorder.lastError();
  EXPECT_EQ(Value(server.url(), "SELECT string_agg(job_id, ',' ORDER BY job_id) FROM kvx_jobs"),
            "r1,r2,r4,r5");
  const auto rejected = test::RejectedLines(recorder.rejectedFile());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].jobId, "bad");
  EXPECT_NE(rejected[0].reason.find("out of range"), std::string::npos) << rejected[0].reason;
  EXPECT_TRUE(problems.contains("refused by the database"));
  EXPECT_TRUE(problems.contains(recorder.rejectedFile().string()));
  EXPECT_FALSE(fs::exists(queue));
  // The queue is not blocked: the next record goes at once.
  ASSERT_EQ(recorder.record(Job("r6")), "");
  EXPECT_EQ(Value(server.url(), "SELECT count(*) FROM kvx_jobs"), "5");
}

// Every finished job is a row, a line of the rejected file, or a line still
// in the queue; none is lost and none counted twice.
TEST_F(JobQueuePostgres, AStoppedServerAFullDiskAndARefusedRecordLoseNothing) {
  KVX_REQUIRE_POSTGRES(server);
  PostgresBackend db(server.url(), "line-1");
  test::FillingDisk disk;
  Problems problems;
  const std::vector<std::string> rows{"j1", "j2", "j4", "j5", "j6"};
  {
    JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
    recorder.setWriteFunction(disk.write());
    recorder.setProblemSink(problems.sink());
    ASSERT_EQ(recorder.record(Job("j1")), "");
    EXPECT_EQ(Value(server.url(), "SELECT count(*) FROM kvx_jobs"), "1");
    server.stop();
    ASSERT_EQ(recorder.record(Job("j2")), "");
    ASSERT_EQ(recorder.record(Job("j3", "2026-13-45T02:00:00+0000")), "");
    disk.room = 100;  // the disk fills in the middle of j4's line
    EXPECT_NE(recorder.record(Job("j4")), "");
    EXPECT_TRUE(problems.contains("job record j4 (Port-1, serial Qj4) not queued"));
    disk.room = -1;
    ASSERT_EQ(recorder.record(Job("j5")), "");  // j4 is queued after it
    EXPECT_TRUE(recorder.unsaved().empty());
    EXPECT_EQ(test::QueuedIds(queue), (std::vector<std::string>{"j2", "j3", "j5", "j4"}));
  }
  ASSERT_TRUE(server.start()) << server.error();
  JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
  recorder.setProblemSink(problems.sink());
  EXPECT_TRUE(test::WaitFor([&] { return recorder.flush() == 0; }, std::chrono::seconds(20)))
      << recorder.lastError();
  ASSERT_EQ(recorder.record(Job("j6")), "");
  // A second pass sends nothing twice.
  EXPECT_EQ(recorder.flush(), 0u);
  EXPECT_EQ(Value(server.url(), "SELECT string_agg(job_id, ',' ORDER BY job_id) FROM kvx_jobs"),
            "j1,j2,j4,j5,j6");
  EXPECT_EQ(Value(server.url(), "SELECT count(*) FROM kvx_jobs"), "5");
  const auto rejected = test::RejectedLines(recorder.rejectedFile());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].jobId, "j3");
  EXPECT_FALSE(fs::exists(queue));
  EXPECT_FALSE(fs::exists(recorder.unreadableFile()));
}

}  // namespace
}  // namespace kvx

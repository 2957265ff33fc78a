#include "postgres/connection_string.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "postgres/postgres_backend.h"

namespace kvx {
namespace {

// Every password below holds "S3c" and "retPW"; neither may show anywhere.
void ExpectNoPassword(const std::string& text) {
  EXPECT_EQ(text.find("S3c"), std::string::npos) << text;
  EXPECT_EQ(text.find("retPW"), std::string::npos) << text;
}

// The forms libpq accepts, and some it does not, each with what is shown of
// it. Nothing listens on port 1, so every call of the backend fails and says
// why.
const struct {
  const char* url;
  const char* shown;
} kForms[] = {
    // key=value, blanks around '=', a value that holds '&' or is quoted.
    {"host=127.0.0.1 port=1 user=kvx password = S3cretPW dbname=line",
     "host=127.0.0.1 port=1 user=kvx password=*** dbname=line"},
    {"host=127.0.0.1 port=1 password=S3c&retPW dbname=line",
     "host=127.0.0.1 port=1 password=*** dbname=line"},
    {"host=127.0.0.1 port=1 user=kvx password='S3c ret\\'PW' dbname=line",
     "host=127.0.0.1 port=1 user=kvx password=*** dbname=line"},
    {"dbname=line password=S3cretPW host=127.0.0.1 port=1 sslmode=disable",
     "host=127.0.0.1 port=1 password=*** dbname=line sslmode=disable"},
    // URLs: a '?' in the password, a percent-encoded key, encoded values.
    {"postgresql://kvx:S3c?retPW@127.0.0.1:1/line", "postgresql://kvx:***@127.0.0.1:1/line"},
    {"postgresql://kvx@127.0.0.1:1/line?%70assword=S3cretPW",
     "postgresql://kvx:***@127.0.0.1:1/line"},
    {"postgresql://127.0.0.1:1/line?password=S3c%26retPW&sslmode=disable",
     "postgresql://127.0.0.1:1/line?password=***&sslmode=disable"},
    {"postgresql://kvx:S3c%20ret%2fPW@127.0.0.1:1/line", "postgresql://kvx:***@127.0.0.1:1/line"},
    {"postgresql://kvx:S3c retPW@127.0.0.1:1/line", "postgresql://kvx:***@127.0.0.1:1/line"},
    {"postgres://kvx:S3cretPW@127.0.0.1:1,[::1]:1/line?connect_timeout=2",
     "postgres://kvx:***@127.0.0.1:1,[::1]:1/line?connect_timeout=2"},
    {"postgresql://kvx@/line?host=/tmp&port=1&password=S3cretPW",
     "postgresql://kvx:***@/line?host=%2Ftmp&port=1"},
    // What libpq cannot read, or reads otherwise than meant: masked
    // conservatively.
    {"host=127.0.0.1 port=1 PASSWORD=S3cretPW", "a connection string libpq cannot read (not shown)"},
    {"host=127.0.0.1 port=1 password='S3cretPW", "a connection string libpq cannot read (not shown)"},
    {"postgresql://kvx@127.0.0.1:1/line?PassWord=S3cretPW", "postgresql://***@127.0.0.1:1/line?***"},
    {"postgresql://kvx@127.0.0.1:1/line?password=S3c&retPW",
     "postgresql://***@127.0.0.1:1/line?***"},
    {"postgresql://kvx:S3c/retPW@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
    {"postgresql://kvx:S3c@retPW@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
    {"postgresql://kvx:S3cretPW%zz@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
    {"postgresql://S3cretPW%zz/line", "postgresql://***/line"},
};

TEST(ConnectionString, ThePasswordIsMaskedInEveryFormLibpqAccepts) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.url);
    EXPECT_EQ(MaskedDatabaseUrl(form.url), form.shown);
    ExpectNoPassword(MaskedDatabaseUrl(form.url));
  }
  // Without a password nothing is masked; a bare word is a database name.
  EXPECT_EQ(MaskedDatabaseUrl("postgresql://kvx@db.line/prod"), "postgresql://kvx@db.line/prod");
  EXPECT_EQ(MaskedDatabaseUrl("line"), "line");
}

// Every message of the backend (libpq's and the server's, with the
// description in front) about a database it cannot reach.
TEST(ConnectionString, NoMessageOfTheBackendHoldsThePassword) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.url);
    PostgresBackend db(form.url, "line-1");
    JobRecord record;
    record.jobId = "j";
    record.station = "line-1";
    record.finishedAt = "2026-12-13T02:00:00+0000";
    std::vector<ReportGroup> groups;
    std::string reportError;
    EXPECT_FALSE(db.reportGroups({}, groups, reportError));
    for (const std::string& said :
         {db.describe(), db.takeSerial("P", 0).error, db.recordJobs({record}), reportError}) {
      EXPECT_FALSE(said.empty());
      ExpectNoPassword(said);
    }
  }
}

// A text may spell the password raw, percent-encoded (either case, in part)
// or backslash-escaped: each spelling goes, the rest of the text stays.
TEST(ConnectionString, EverySpellingOfThePasswordIsTakenOutOfATextAboutIt) {
  const struct {
    const char* url;
    const char* text;
    const char* shown;
  } cases[] = {
      {"postgresql://kvx:S3c%3FretPW@db/prod", "password \"S3c?retPW\" refused",
       "password \"***\" refused"},
      {"postgresql://kvx:S3c%3FretPW@db/prod", "in S3c%3fretPW and S3c%3FretPW, %53%33c?retPW",
       "in *** and ***, ***"},
      {"host=db password='S3c ret\\'PW'", "bad value 'S3c ret\\'PW' and S3c ret'PW",
       "bad value '***' and ***"},
      {"host=db password=S3c&retPW", "in \"host=db password=S3c&retPW\": x",
       "in \"host=db password=***\": x"},
      // libpq reads "kvx" as the user and "p" as the password and the rest
      // as the host: every quoted part of its message goes.
      {"postgresql://kvx:S3c@retPW@db/prod",
       "could not translate host name \"retPW@db\" to address: Name or service not known",
       "could not translate host name \"***\" to address: Name or service not known"},
      {"postgresql://kvx:S3cretPW%zz@db/prod", "invalid percent-encoded token: \"S3cretPW%zz\"",
       "invalid percent-encoded token: \"***\""},
      // A keyword or a '=' quoted is no secret.
      {"host=db PASSWORD=S3cretPW", "invalid connection option \"PASSWORD\"",
       "invalid connection option \"PASSWORD\""},
      {"postgresql://kvx@db/prod", "connection refused", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactDatabaseSecrets(c.text, c.url), c.shown);
    ExpectNoPassword(RedactDatabaseSecrets(c.text, c.url));
  }
}

// The password libpq takes from the environment is no more shown than one in
// the URL.
TEST(ConnectionString, ThePasswordOfTheEnvironmentIsTakenOutToo) {
  const char* before = std::getenv("PGPASSWORD");
  const std::string saved = before ? before : "";
  ::setenv("PGPASSWORD", "S3cEnvretPW", 1);
  EXPECT_EQ(RedactDatabaseSecrets("auth with S3cEnvretPW failed", "postgresql://kvx@db/prod"),
            "auth with *** failed");
  if (before) ::setenv("PGPASSWORD", saved.c_str(), 1);
  else ::unsetenv("PGPASSWORD");
}

}  // namespace
}  // namespace kvx

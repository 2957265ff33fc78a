#pragma once
// Reads the line's view from the shared database. Only SELECTs, in one
// read-only transaction (one consistent picture): a SELECT-only account
// suffices, and nothing here creates or upgrades the schema. A database
// without the station tables, or with an older schema than this program
// reads, is named as such.

#include <memory>
#include <mutex>
#include <string>

#include "engine/report/line_view.h"

namespace kvx {

class LineViewDatabase {
 public:
  // `url`: a libpq connection string; empty for the PG* environment.
  explicit LineViewDatabase(std::string url);
  ~LineViewDatabase();

  // One reading; false with the reason (the URL's password masked).
  // One call at a time per object; a dropped connection is made again.
  bool read(const LineViewRules& rules, LineView& view, std::string& error);

  // The schema this program reads (the stations' presence table).
  static constexpr int kNeededSchema = 3;

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace kvx

// kvx-mp serve: the line's view over HTTP. Reads the shared database (only
// SELECTs) and answers with a page and a JSON API. Readings are shared for a
// second, so many browsers refreshing cost the database one reading.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "app/mp/mp_run.h"
#include "web/http_service.h"
#include "web/line_page.h"
#include "engine/report/production_backend.h"
#include "postgres/connection_string.h"
#include "postgres/line_view_queries.h"

namespace kvx::mp {
namespace {

using serve::HttpRequest;
using serve::HttpResponse;

// The readings of the database, one at a time, each shared for `maxAge`.
class LineReader {
 public:
  LineReader(std::string url, LineViewRules rules, std::chrono::milliseconds maxAge)
      : db_(std::move(url)), rules_(rules), maxAge_(maxAge) {}

  // The view with the socket window `hours` (0: the rules' own); false with
  // the reason.
  bool read(int hours, LineView& view, std::string& error) {
    std::lock_guard l(m_);
    const auto now = std::chrono::steady_clock::now();
    LineViewRules rules = rules_;
    if (hours > 0) rules.socketWindowHours = hours;
    if (hasLast_ && now - lastAt_ < maxAge_ && rules.socketWindowHours == last_.rules.socketWindowHours) {
      view = last_;
      error = lastError_;
      return lastError_.empty();
    }
    LineView fresh;
    std::string why;
    const bool ok = db_.read(rules, fresh, why);
    last_ = fresh;
    last_.rules = rules;
    lastError_ = ok ? std::string() : why;
    lastAt_ = now;
    hasLast_ = true;
    view = std::move(fresh);
    error = lastError_;
    return ok;
  }

 private:
  std::mutex m_;
  LineViewDatabase db_;
  const LineViewRules rules_;
  const std::chrono::milliseconds maxAge_;
  bool hasLast_ = false;
  std::chrono::steady_clock::time_point lastAt_{};
  LineView last_;
  std::string lastError_;
};

// The query a request may carry: `hours` (the socket window, 1..720) and
// nothing else. False with the reason for a 400.
bool ReadQuery(const HttpRequest& r, int& hours, std::string& why) {
  hours = 0;
  for (const auto& [key, value] : r.params) {
    if (key != "hours") {
      why = "unknown query parameter '" + key.substr(0, 64) + "' (only hours=1..720)";
      return false;
    }
    if (r.params.count("hours") > 1) {
      why = "hours given more than once";
      return false;
    }
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || value.size() > 3 || *end != '\0' || v < 1 || v > 720) {
      why = "hours must be a number of hours 1..720";
      return false;
    }
    hours = int(v);
  }
  return true;
}

HttpResponse BadRequest(const std::string& why) { return {400, "text/plain; charset=utf-8", why + "\n"}; }

}  // namespace

int ServeCommand(const MpOptions& o, const RunContext& c) {
  const std::optional<std::string> url = LineDatabaseUrl(o, c);
  if (!url) {
    std::fprintf(c.err,
                 "kvx-mp: serve needs the line's database (--db URL or Url= in the [Database] "
                 "section of %s)\n",
                 kStationIniName);
    return kExitUsage;
  }
  LineViewRules rules;
  rules.upSeconds = o.upSeconds;
  rules.goneSeconds = std::max(o.goneSeconds, o.upSeconds);
  rules.socketWindowHours = o.socketHours;
  LineReader reader(*url, rules, std::chrono::milliseconds(1000));

  // The database is read once before the server listens: a wrong URL, a
  // missing schema or an older one is said at once.
  {
    LineView first;
    std::string error;
    if (!reader.read(0, first, error)) {
      std::fprintf(c.err, "kvx-mp: serve: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  const int refresh = o.refreshSeconds;
  serve::HttpService http;
  http.handle("/", [&](const HttpRequest& r) -> HttpResponse {
    int hours = 0;
    std::string why;
    if (!ReadQuery(r, hours, why)) return BadRequest(why);
    LineView v;
    if (!reader.read(hours, v, why))
      return {503, "text/html; charset=utf-8", serve::LineErrorPage(why, refresh)};
    return {200, "text/html; charset=utf-8", serve::LineViewPage(v, refresh)};
  });
  for (const std::string part : {"", "stations", "yield", "failures", "sockets", "serials"}) {
    const std::string path = part.empty() ? "/api/line" : "/api/" + part;
    http.handle(path, [&reader, part](const HttpRequest& r) -> HttpResponse {
      int hours = 0;
      std::string why;
      if (!ReadQuery(r, hours, why)) return BadRequest(why);
      LineView v;
      if (!reader.read(hours, v, why)) {
        const nlohmann::json error{{"error", why}};
        return {503, "application/json", error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
      }
      return {200, "application/json", serve::LineViewJson(v, part)};
    });
  }
  std::string error;
  if (!http.start(o.listen, error)) {
    std::fprintf(c.err, "kvx-mp: serve: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fprintf(c.err, "kvx-mp: the line's view of %s on http://%s/ (JSON: /api/line); Ctrl+C ends it\n",
               MaskedDatabaseUrl(*url).c_str(), http.address().c_str());
  std::fflush(c.err);
  while (!(c.interrupt && c.interrupt->load() != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  http.stop();
  return kExitOk;
}

}  // namespace kvx::mp

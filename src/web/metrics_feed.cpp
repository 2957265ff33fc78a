/*
 * Joins a StationRuntime to StationMetrics and an HttpService. Start builds the feed, registers
 * the /metrics handler and binds the listener. Only once binding succeeds does it install a
 * jobEnded hook that first calls the hook it replaced, then counts the job. Port gauges are
 * sampled at each scrape rather than tracked as they change. The destructor puts the old hook back
 * before stopping the server.
 */
#include "web/metrics_feed.h"

#include "engine/serial_numbers.h"

namespace kvx::metrics {

MetricsFeed::MetricsFeed(StationRuntime& rt, const std::string& program)
    : runtime_(rt), metrics_(rt.stationName(), program), previous_(rt.station().hooks().jobEnded) {
  // Read once here from the image snapshot; the feed keeps this mode for its whole life.
  incMode_ = rt.imageSnapshot().SerialMode() == std::uint8_t(SerialMode::Inc);
}

std::unique_ptr<MetricsFeed> MetricsFeed::Start(StationRuntime& rt, const std::string& listen,
                                                const std::string& program, std::string& error) {
  // Built with new because the constructor is private.
  std::unique_ptr<MetricsFeed> feed(new MetricsFeed(rt, program));
  MetricsFeed* f = feed.get();
  // The handler and the hook capture the raw pointer. They stay valid because the hook is taken
  // back and http_ is stopped in the destructor, before the feed's memory goes.
  f->http_.handle("/metrics", [f](const serve::HttpRequest&) -> serve::HttpResponse {
    int attached = 0, running = 0;
    for (const PortSlotView& slot : f->runtime_.station().portSlots()) {
      attached += slot.present;
      running += slot.busy;
    }
    f->metrics_.setPorts(attached, running);
    return {200, "text/plain; version=0.0.4; charset=utf-8", f->metrics_.exposition()};
  });
  // The hook is not yet installed here, so a failed bind returns null with the station's hooks
  // untouched.
  if (!f->http_.start(listen, error)) {
    error = "metrics: " + error;
    return nullptr;
  }
  Station& station = rt.station();
  station.hooks().jobEnded = [f](int port, const std::string& portKey, std::int32_t result) {
    if (f->previous_) f->previous_(port, portKey, result);
    // A disk that could not even be opened had no job (its bar stays idle),
    // as the run's own count has it.
    Station& st = f->runtime_.station();
    const PortState state = st.display(port).snapshot().state;
    if (state != PortState::Passed && state != PortState::Failed) return;
    const JobSummary job = SummarizePort(st, port);
    f->metrics_.jobEnded(job);
    std::string prefix;
    long number = 0;
    // The gauge is set to kLastSerialNumber minus the number just used, and only for serials that
    // split.
    if (f->incMode_ && SplitIncSerial(job.serial, prefix, number))
      f->metrics_.setSerialsLeft(prefix, long(kLastSerialNumber) - number);
  };
  return feed;
}

MetricsFeed::~MetricsFeed() {
  runtime_.station().hooks().jobEnded = previous_;
  http_.stop();
}

}  // namespace kvx::metrics

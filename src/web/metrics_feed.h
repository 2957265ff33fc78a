#pragma once
// A station's metrics served over HTTP while it runs: counts each job as it
// ends (chained behind the station's job-end hook), samples the ports at
// each scrape and answers GET /metrics on the address given. Built and
// destroyed while no job runs (the hook is set and taken back then).

#include <memory>
#include <string>

#include "web/station_metrics.h"
#include "web/http_service.h"
#include "runtime/station_runtime.h"

namespace kvx::metrics {

class MetricsFeed {
 public:
  // Null with the reason when the address cannot be listened on.
  static std::unique_ptr<MetricsFeed> Start(StationRuntime& runtime, const std::string& listen,
                                            const std::string& program, std::string& error);
  ~MetricsFeed();
  MetricsFeed(const MetricsFeed&) = delete;
  MetricsFeed& operator=(const MetricsFeed&) = delete;

  const std::string& address() const { return http_.address(); }
  StationMetrics& metrics() { return metrics_; }

 private:
  MetricsFeed(StationRuntime& runtime, const std::string& program);

  StationRuntime& runtime_;
  StationMetrics metrics_;
  decltype(StationHooks::jobEnded) previous_;
  bool incMode_ = false;
  serve::HttpService http_;  // last: stops first
};

}  // namespace kvx::metrics

#pragma once
// A station's metrics for Prometheus, kept with prometheus-cpp (Debian's
// prometheus-cpp-core) and written in its text exposition format:
//
//   kvx_jobs_total{result="passed|failed",bin="N"}   counter, one per ended job
//   kvx_job_failures_total{stage="..."}              counter, failed jobs by step
//   kvx_job_duration_seconds                         histogram of job durations
//   kvx_ports_attached, kvx_ports_running            gauges
//   kvx_serial_numbers_left{prefix="..."}            gauge, Inc mode
//   kvx_station_info{station="...",program="..."}    always 1
//
// Every member may be called from any thread.

#include <memory>
#include <string>

#include "engine/report/job_summary.h"

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace kvx::metrics {

class StationMetrics {
 public:
  StationMetrics(const std::string& station, const std::string& program);
  ~StationMetrics();
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  void jobEnded(const JobSummary& job);
  void setPorts(int attached, int running);
  void setSerialsLeft(const std::string& prefix, long left);
  // The exposition, text format 0.0.4.
  std::string exposition() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* jobs_;
  prometheus::Family<prometheus::Counter>* failures_;
  prometheus::Family<prometheus::Gauge>* serialsLeft_;
  prometheus::Histogram* duration_;
  prometheus::Gauge* attached_;
  prometheus::Gauge* running_;
};

// The serial prefix and number of an Inc-mode serial ("LINE000016": "LINE",
// 16); false for a text that does not end in six digits.
bool SplitIncSerial(const std::string& serial, std::string& prefix, long& number);

}  // namespace kvx::metrics

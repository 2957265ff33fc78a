/*
 * Holds a station's Prometheus registry. The constructor registers every family once and keeps
 * pointers to the families, or to their single unlabelled series. jobEnded and setSerialsLeft add
 * labelled series through Family::Add, which returns the existing series when the labels repeat,
 * so counts accumulate per label set. exposition serializes the whole registry in the text format
 * on each call.
 */
#include "web/station_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cctype>

namespace kvx::metrics {

using namespace prometheus;

StationMetrics::StationMetrics(const std::string& station, const std::string& program)
    : registry_(std::make_shared<Registry>()) {
  // Labelled families keep no series until a job ends, so a result, bin or stage appears only
  // after it first occurs.
  jobs_ = &BuildCounter()
               .Name("kvx_jobs_total")
               .Help("Jobs ended on this station, by result (passed or failed) and capacity bin")
               .Register(*registry_);
  failures_ = &BuildCounter()
                   .Name("kvx_job_failures_total")
                   .Help("Failed jobs by the step they failed at")
                   .Register(*registry_);
  // The boundaries run in seconds from 1 s to an hour; a longer job lands only in the +Inf bucket.
  duration_ = &BuildHistogram()
                   .Name("kvx_job_duration_seconds")
                   .Help("How long a job took, from its start to its end")
                   .Register(*registry_)
                   .Add({}, Histogram::BucketBoundaries{1, 5, 15, 30, 60, 120, 300, 600, 1200,
                                                        1800, 3600});
  auto& ports = BuildGauge().Name("kvx_ports_attached").Help("Ports with a disk attached").Register(*registry_);
  attached_ = &ports.Add({});
  auto& busy = BuildGauge().Name("kvx_ports_running").Help("Ports running a job").Register(*registry_);
  running_ = &busy.Add({});
  serialsLeft_ = &BuildGauge()
                      .Name("kvx_serial_numbers_left")
                      .Help("Inc-mode serial numbers left in the range of a prefix")
                      .Register(*registry_);
  // The info gauge is set once, with its labels fixed for the registry's life.
  BuildGauge()
      .Name("kvx_station_info")
      .Help("The station's name and program; always 1")
      .Register(*registry_)
      .Add({{"station", station}, {"program", program}})
      .Set(1);
}

StationMetrics::~StationMetrics() = default;

void StationMetrics::jobEnded(const JobSummary& j) {
  // A result of 0 counts as passed; any other value counts as failed.
  const bool passed = j.result == 0;
  jobs_->Add({{"result", passed ? "passed" : "failed"}, {"bin", std::to_string(j.bin)}}).Increment();
  if (!passed) {
    std::string stage = JobStageText(j);
    // An empty stage text becomes "unknown", so the label value is never empty.
    if (stage.empty()) stage = "unknown";
    failures_->Add({{"stage", stage}}).Increment();
  }
  double seconds = j.elapsedSeconds;
  // The time between started and ended is used when started is set (a nonzero epoch count) and not
  // after ended. Otherwise the summary's elapsedSeconds is used.
  if (j.started.time_since_epoch().count() != 0 && j.ended >= j.started)
    seconds = std::chrono::duration<double>(j.ended - j.started).count();
  duration_->Observe(seconds);
}

void StationMetrics::setPorts(int attached, int running) {
  attached_->Set(attached);
  running_->Set(running);
}

void StationMetrics::setSerialsLeft(const std::string& prefix, long left) {
  serialsLeft_->Add({{"prefix", prefix}}).Set(double(left));
}

std::string StationMetrics::exposition() const { return TextSerializer().Serialize(registry_->Collect()); }

// Exactly the last six characters must be digits, so "AB12X000099" gives "AB12X" and 99. The
// prefix may be empty: "000016" gives "" and 16. Six digits always fit in a long for stol.
bool SplitIncSerial(const std::string& serial, std::string& prefix, long& number) {
  if (serial.size() < 6) return false;
  const std::string digits = serial.substr(serial.size() - 6);
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  prefix = serial.substr(0, serial.size() - 6);
  number = std::stol(digits);
  return true;
}

}  // namespace kvx::metrics

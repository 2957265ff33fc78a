#pragma once
// What the operator sees of one port: its bar line, its button. Workers write
// it, front ends poll it; a small lock per port and a change counter, so a
// window repaints only what changed and never waits on another port.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/job_stage.h"

namespace kvx {

enum class BarColour : std::uint8_t { Blue, Red, Magenta, Purple };

struct Rgb {
  std::uint8_t r, g, b;
};
// Full-intensity blue, red and magenta; purple is red and blue at half.
Rgb ColourRgb(BarColour c);
const char* ColourName(BarColour c);

// Where the port's job stands, for counts and tiles: no job yet (or a new
// disk), running, ended with result 0, ended with a failure.
enum class PortState : std::uint8_t { Idle, Running, Passed, Failed };

struct PortView {
  std::string text = "$p%";  // "$p" shows as the current percentage
  BarColour colour = BarColour::Blue;
  int percent = 0;  // 0..100
  std::string buttonCaption;
  bool buttonEnabled = false;
  PortState state = PortState::Idle;
  // Why the last job failed (the failing step's own message, "$p" already
  // expanded); empty unless `state` is Failed.
  std::string reason;
  int bin = 0;  // capacity bin of the last job, 0 = none
  // The step the last job failed at (Done unless `state` is Failed), and
  // whether it failed because the operator stopped it.
  JobStage stage = JobStage::Done;
  bool stoppedByOperator = false;
  // The disk left the socket; the view keeps the last result until another
  // disk arrives there.
  bool removed = false;
  // Jobs begun on this port; tells a front end which job a result belongs to.
  std::uint32_t jobNumber = 0;
  std::uint64_t version = 0;
};

// Replaces every "$p" in `text` by the decimal percentage.
std::string ExpandPercent(const std::string& text, int percent);

// What a failed job's line leads with, so that a failure never reads as a
// success to someone who cannot tell its colour (or reads a log later):
// "FAILED at <step>: <reason>", or "Stopped by the operator" after an
// operator's stop; empty unless `v.state` is Failed. The result line itself
// follows it unchanged.
std::string FailureHeadline(const PortView& v, Language language);
// Its two texts in a language (%1 the step's title, %2 the reason), the
// built-in values of front ends whose language files may replace them.
const char* FailedAtPattern(Language language);
const char* StoppedByOperatorText(Language language);
// A job that never got its result line shows its reason as its bar text
// (or nothing): the headline says it already.
bool BarTextIsTheReason(const PortView& v);
// The headline, three blanks and the port's bar text ("$p" filled) for a
// failed job (the headline alone where the bar text is the reason); the bar
// text alone otherwise.
std::string LineWithHeadline(const PortView& v, Language language);

class PortDisplay {
 public:
  void setText(const std::string& text);
  void setColour(BarColour colour);
  void setPercent(int percent);  // clamped to 0..100
  void setBar(const std::string& text, BarColour colour, int percent);
  void setButtonEnabled(bool enabled);
  void setButtonCaption(const std::string& caption);
  // A job starts: running, no reason, no bin, the disk present.
  void beginJob();
  // A job ended (or could not start): its state, reason and bin, and for a
  // failure the step it failed at and whether the operator stopped it.
  void endJob(PortState state, const std::string& reason, int bin, JobStage stage = JobStage::Done,
              bool stoppedByOperator = false);
  void setRemoved(bool removed);
  // Another disk arrived in the socket: nothing of the previous disk stays.
  void newDisk();

  PortView snapshot() const;
  // Cheap poll: changes whenever anything above changed.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  template <typename F>
  void update(F&& change);

  mutable std::mutex mutex_;
  PortView view_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace kvx

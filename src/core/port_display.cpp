/*
 * Keeps each port's visible state behind its own mutex. Each setter changes fields only when a
 * value differs and then bumps a version counter, so a poller comparing version() skips ports that
 * did not change. Also builds the failure headline placed before a failed job's bar text, and maps
 * bar colours to RGB values and names.
 */
#include "core/port_display.h"

#include <algorithm>
#include <string_view>

namespace kvx {

Rgb ColourRgb(BarColour c) {
  switch (c) {
    case BarColour::Blue:
      return {0, 0, 255};
    case BarColour::Red:
      return {255, 0, 0};
    case BarColour::Magenta:
      return {255, 0, 255};
    case BarColour::Purple:
      return {128, 0, 128};
  }
  // Reached only for a value outside the four enumerators, which gives black and an empty name.
  return {0, 0, 0};
}

const char* ColourName(BarColour c) {
  switch (c) {
    case BarColour::Blue:
      return "blue";
    case BarColour::Red:
      return "red";
    case BarColour::Magenta:
      return "magenta";
    case BarColour::Purple:
      return "purple";
  }
  return "";
}

std::string ExpandPercent(const std::string& text, int percent) {
  std::string out;
  const std::string value = std::to_string(percent);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the exact pair "$p" is replaced: "$p%" at 42 gives "42%", and a "$" at the end of the
    // text stays.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'p') {
      out += value;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// %1 the step's title, %2 the reason; the step comes first in every language.
constexpr BuiltInText kFailedAt{"FAILED at %1: %2", "失败于%1：%2", "失敗於%1：%2"};
constexpr BuiltInText kStoppedByOperator{"Stopped by the operator", "已由操作员停止",
                                         "已由操作員停止"};

}  // namespace

const char* FailedAtPattern(Language language) {
  return kFailedAt.in(language);
}

const char* StoppedByOperatorText(Language language) {
  return kStoppedByOperator.in(language);
}

std::string FailureHeadline(const PortView& v, Language language) {
  if (v.state != PortState::Failed) return {};
  // An operator's stop replaces the whole headline, so neither the step nor the reason is shown.
  if (v.stoppedByOperator) return StoppedByOperatorText(language);
  // The reason on one line: the headline leads a single bar or terminal line.
  std::string reason;
  // Control characters become blanks and trailing blanks are trimmed: "Read error\r\n" becomes
  // "Read error".
  for (char c : v.reason) reason += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  // Put together piece by piece, so a "%2" inside the step's title or the
  // reason is never taken for a place holder; without a reason the step ends
  // the headline (no dangling colon).
  const std::string_view pattern = FailedAtPattern(language);
  const auto stepAt = pattern.find("%1"), reasonAt = pattern.find("%2");
  // With the English pattern, stage BadBlockScan and reason "Scan error", this joins "FAILED at "
  // + "Bad-block scan", then ": " + "Scan error".
  std::string out = std::string(pattern.substr(0, stepAt)) + JobStageTitle(v.stage, language);
  if (reason.empty()) return out;
  return out + std::string(pattern.substr(stepAt + 2, reasonAt - stepAt - 2)) + reason +
         std::string(pattern.substr(reasonAt + 2));
}

bool BarTextIsTheReason(const PortView& v) {
  const std::string line = ExpandPercent(v.text, v.percent);
  const auto first = line.find_first_not_of(' ');
  const auto last = line.find_last_not_of(' ');
  // Only spaces are trimmed before the comparison. An empty or all-blank bar also counts as the
  // reason, so the headline stands alone.
  return first == std::string::npos || line.substr(first, last - first + 1) == v.reason;
}

std::string LineWithHeadline(const PortView& v, Language language) {
  const std::string line = ExpandPercent(v.text, v.percent);
  const std::string headline = FailureHeadline(v, language);
  if (headline.empty()) return line;
  return BarTextIsTheReason(v) ? headline : headline + "   " + line;
}

template <typename F>
void PortDisplay::update(F&& change) {
  // Both the test and the bump happen under the lock, so view_.version and version_ always agree.
  // The release store pairs with version()'s acquire load.
  std::lock_guard lock(mutex_);
  if (change(view_)) {
    view_.version = version_.load(std::memory_order_relaxed) + 1;
    version_.store(view_.version, std::memory_order_release);
  }
}

void PortDisplay::setText(const std::string& text) {
  update([&](PortView& v) { return v.text != text ? (v.text = text, true) : false; });
}

void PortDisplay::setColour(BarColour colour) {
  update([&](PortView& v) { return v.colour != colour ? (v.colour = colour, true) : false; });
}

void PortDisplay::setPercent(int percent) {
  // Clamping first makes 150 and 100 the same value, so a second call after either changes
  // nothing.
  const int p = std::clamp(percent, 0, 100);
  update([&](PortView& v) { return v.percent != p ? (v.percent = p, true) : false; });
}

void PortDisplay::setBar(const std::string& text, BarColour colour, int percent) {
  const int p = std::clamp(percent, 0, 100);
  update([&](PortView& v) {
    // All three fields change under one version bump, and only if at least one differs.
    if (v.text == text && v.colour == colour && v.percent == p) return false;
    v.text = text;
    v.colour = colour;
    v.percent = p;
    return true;
  });
}

void PortDisplay::setButtonEnabled(bool enabled) {
  update([&](PortView& v) {
    return v.buttonEnabled != enabled ? (v.buttonEnabled = enabled, true) : false;
  });
}

void PortDisplay::setButtonCaption(const std::string& caption) {
  update([&](PortView& v) {
    return v.buttonCaption != caption ? (v.buttonCaption = caption, true) : false;
  });
}

void PortDisplay::beginJob() {
  update([](PortView& v) {
    // Always reports a change, so each job start bumps the version. The rising jobNumber tells a
    // front end that a result belongs to a new job.
    ++v.jobNumber;
    v.state = PortState::Running;
    v.reason.clear();
    v.bin = 0;
    // Stays Done until endJob records a failure, keeping the rule that the stage is Done unless
    // the state is Failed.
    v.stage = JobStage::Done;
    v.stoppedByOperator = false;
    v.removed = false;
    return true;
  });
}

void PortDisplay::endJob(PortState state, const std::string& reason, int bin, JobStage stage,
                         bool stoppedByOperator) {
  // For Passed, Running or Idle, the caller's stage and stop flag are replaced, so only failures
  // carry them.
  if (state != PortState::Failed) {
    stage = JobStage::Done;
    stoppedByOperator = false;
  }
  update([&](PortView& v) {
    // Repeating an endJob with the same values leaves the version unchanged.
    if (v.state == state && v.reason == reason && v.bin == bin && v.stage == stage &&
        v.stoppedByOperator == stoppedByOperator)
      return false;
    v.state = state;
    v.reason = reason;
    v.bin = bin;
    v.stage = stage;
    v.stoppedByOperator = stoppedByOperator;
    return true;
  });
}

void PortDisplay::setRemoved(bool removed) {
  update([&](PortView& v) { return v.removed != removed ? (v.removed = removed, true) : false; });
}

void PortDisplay::newDisk() {
  update([](PortView& v) {
    PortView fresh;
    // A new disk starts with an empty bar rather than the default "$p%". The button's caption and
    // enabled state carry over.
    fresh.text.clear();
    fresh.buttonCaption = v.buttonCaption;
    fresh.buttonEnabled = v.buttonEnabled;
    // If the view already looks like a fresh disk, nothing changes and the version is not bumped.
    if (v.text == fresh.text && v.colour == fresh.colour && v.percent == fresh.percent &&
        v.state == fresh.state && v.reason.empty() && v.bin == 0 && !v.removed)
      return false;
    // jobNumber and version carry over, so neither counter restarts when a disk is swapped.
    fresh.jobNumber = v.jobNumber;
    fresh.version = v.version;
    v = std::move(fresh);
    return true;
  });
}

PortView PortDisplay::snapshot() const {
  // The copy is taken under the lock, so its fields come from a single consistent moment.
  std::lock_guard lock(mutex_);
  return view_;
}

}  // namespace kvx

#pragma once
// A production backend for serial-number tests: it answers each take with
// the next SerialTake of its script (nothing, without a reason, once the
// script is spent) and remembers what it was asked. It stores no job records.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/report/production_backend.h"

namespace kvx::test {

class ScriptedSerialBackend final : public ProductionBackend {
 public:
  struct Ask {
    std::string prefix;
    std::int32_t localCounter;
  };
  ScriptedSerialBackend() = default;
  explicit ScriptedSerialBackend(std::deque<SerialTake> script) : script(std::move(script)) {}

  std::string describe() const override { return "scripted"; }
  SerialTake takeSerial(const std::string& prefix, std::int32_t localCounter) override {
    asked.push_back({prefix, localCounter});
    if (script.empty()) return {};
    SerialTake next = script.front();
    script.pop_front();
    return next;
  }
  std::string recordJobs(const std::vector<JobRecord>&) override { return {}; }
  bool reachable() override { return true; }

  std::deque<SerialTake> script;
  std::vector<Ask> asked;
};

}  // namespace kvx::test

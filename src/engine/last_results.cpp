#include "engine/last_results.h"

#include "config/ini_file.h"
#include "config/settings_file.h"
#include "engine/station.h"

namespace kvx {
namespace {

constexpr const char* kSection = "LastResults";

// "Port-1-1.3=5,0": the value is the 0-based slot and the result code.
bool ParseValue(const std::string& value, int& slot, std::int32_t& result) {
  const auto comma = value.find(',');
  if (comma == std::string::npos) return false;
  const auto s = ParseDecimalInt(value.substr(0, comma));
  const auto r = ParseDecimalInt(value.substr(comma + 1));
  if (!s || !r || *s < 0 || *s >= kPortCount) return false;
  slot = *s;
  result = *r;
  return true;
}

}  // namespace

LastResults::LastResults(std::filesystem::path file) : file_(std::move(file)) {}

bool LastResults::load(std::string& error) {
  std::string message;
  bool missing = false;
  const auto text = ReadTextFile(file_, message, &missing);
  if (!text) {
    if (missing) return true;
    error = message;
    return false;
  }
  const IniDocument doc = IniDocument::Parse(*text);
  std::lock_guard l(m_);
  bySlot_.clear();
  for (const auto& [key, value] : doc.pairs(kSection)) {
    int slot = 0;
    std::int32_t result = 0;
    // A line that does not parse is skipped: its port is simply not re-run.
    if (ParseValue(value, slot, result)) bySlot_[slot] = {key, result};
  }
  return true;
}

bool LastResults::record(int slot, const std::string& portKey, std::int32_t result,
                         std::string& error) {
  std::unique_lock l(m_);
  bySlot_[slot] = {portKey, result};
  ++(result == 0 ? yield_.passed : yield_.failed);
  const std::uint64_t mine = ++changes_;
  while (written_ < mine) {
    if (writing_) {
      // Another job's write is under way; the next one carries this result.
      wrote_.wait(l);
      continue;
    }
    writing_ = true;
    const std::uint64_t upTo = changes_;
    IniDocument doc;
    for (const auto& [s, r] : bySlot_)
      doc.set(kSection, r.portKey.empty() ? "Port-slot-" + std::to_string(s + 1) : r.portKey,
              std::to_string(s) + "," + std::to_string(r.result));
    const std::string text = doc.Serialize();
    l.unlock();
    const FileResult w = WriteFileAtomically(
        file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    l.lock();
    writing_ = false;
    written_ = upTo;
    if (w)
      stored_ = upTo;
    else
      writeError_ = file_.string() + ": " + w.describe();
    wrote_.notify_all();
  }
  // A later write that failed does not take back an earlier one that stored
  // this result; a failed write that should have carried it is reported.
  if (stored_ >= mine) return true;
  error = writeError_;
  return false;
}

std::optional<LastResult> LastResults::of(int slot) const {
  std::lock_guard l(m_);
  const auto it = bySlot_.find(slot);
  if (it == bySlot_.end()) return std::nullopt;
  return it->second;
}

SessionYield LastResults::yield() const {
  std::lock_guard l(m_);
  return yield_;
}

std::vector<int> PortsToRerun(Station& station, const LastResults& results) {
  std::vector<int> ports;
  const std::vector<PortSlotView> slots = station.portSlots();
  for (int k = 0; k < kPortCount; ++k) {
    const PortSlotView& slot = slots[std::size_t(k)];
    const auto last = results.of(k);
    if (!last || last->result == 0 || !slot.present || slot.busy) continue;
    if (last->portKey != slot.portKey) continue;
    // JobArrival 0: no job ran on this slot since the station started.
    if (slot.jobArrival != 0 && slot.jobArrival != slot.arrival) continue;
    ports.push_back(k);
  }
  return ports;
}

}  // namespace kvx

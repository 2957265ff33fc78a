#pragma once
// The result of the last job of every port, kept in the station folder
// (last-results.ini) so that "re-run the failed" still knows after a restart
// which ports failed. Each job end rewrites the file through the crash-safe
// replacement (temporary file, flush, rename): a crash leaves the old list or
// the new one, never half of one. Also counts this session's results (the
// yield of an unattended run).
//
// Threads: record() is called by the ports' workers at their job ends, the
// readers by the front end. One lock guards the list; the file is written
// outside it, by one worker at a time, with every result recorded so far:
// jobs that end together share a rewrite instead of queueing one flush each
// (64 jobs ending in the same second cost a few rewrites, not 64), and a
// reader never waits for a flush. record() still returns only once its own
// result is in the file (or the write that should have carried it failed).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvx {

class Station;

struct LastResult {
  std::string portKey;  // the socket the slot was bound to when the job ran
  std::int32_t result = 0;
};

struct SessionYield {
  int passed = 0;
  int failed = 0;
  int total() const { return passed + failed; }
};

class LastResults {
 public:
  static constexpr const char* kFileName = "last-results.ini";

  explicit LastResults(std::filesystem::path file);
  // Reads the file; a missing file is an empty list. False with the reason
  // when it exists but cannot be read (the list stays empty).
  bool load(std::string& error);
  // A job ended: stores it and rewrites the file. False with the reason when
  // the file could not be written (the list in memory has it all the same).
  bool record(int slot, const std::string& portKey, std::int32_t result, std::string& error);

  std::optional<LastResult> of(int slot) const;
  SessionYield yield() const;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex m_;
  std::map<int, LastResult> bySlot_;
  SessionYield yield_;
  // Changes recorded, changes a finished write carried, the changes the
  // file holds for certain, and why the last write failed.
  std::uint64_t changes_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t stored_ = 0;
  std::string writeError_;
  bool writing_ = false;
  std::condition_variable wrote_;
};

// The ports to start again: the last job failed, a disk is in the port's
// socket (the same socket the job ran on) and it is idle. A disk that came
// after the failed job in this session is a new disk, not the failed one,
// and is left out; after a restart the station cannot tell them apart and
// takes the disk in the socket for the one that failed.
std::vector<int> PortsToRerun(Station& station, const LastResults& results);

}  // namespace kvx

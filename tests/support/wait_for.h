#pragma once
// Waits for a condition until it holds or a time limit passes (for tests that
// wait on other threads or on a window's timers). True when the condition
// held in time. The limit only keeps a broken test from hanging: no test
// relies on how long anything takes.

#include <chrono>
#include <thread>

namespace kvx::test {

// `between` runs between two looks at the condition: by default a short
// sleep; a window's test lets its event loop run there instead.
template <class Pred, class Between>
bool WaitFor(Pred pred, std::chrono::milliseconds limit, Between between) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    between();
  }
  return true;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return WaitFor(pred, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

}  // namespace kvx::test

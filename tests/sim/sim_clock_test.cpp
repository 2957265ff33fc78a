// The disk's clock of modelled device time: every command received books its
// modelled time; a command on a handle that is not open is not received.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "sim_test_util.h"

namespace kvx::sim::test {
namespace {

// Scale multiplies the whole cost, the per-command part included. An erase adds eraseBlockUs for
// each block, and the one-page read below adds readPageUs once.
TEST(SimClock, EachReceivedCommandBooksItsModelledTime) {
  Rig rig(SmallDisk());
  Latency l;
  l.scale = 2.0;
  l.commandUs = 100;
  l.eraseBlockUs = 250;
  l.readPageUs = 50;
  rig.sim->setLatency(l);
  SimDisk& disk = rig.sim->disk(0);
  ASSERT_EQ(rig.erase(0, 0, 8), 0);  // 2 x (100 + 8 x 250) us
  EXPECT_EQ(disk.commandCount(), 1u);
  // The clock is in seconds. 4200 us is 2 x (100 + 2000).
  EXPECT_NEAR(disk.deviceSeconds(), 4200e-6, 1e-12);
  ScsiResult r = -1;
  rig.readPage(0, 3, 4, &r);  // 2 x (100 + 50) us
  ASSERT_EQ(r, 0);
  EXPECT_EQ(disk.commandCount(), 2u);
  // The read adds 2 x 150 = 300 us to the 4200 already booked.
  EXPECT_NEAR(disk.deviceSeconds(), 4500e-6, 1e-12);

  rig.sim->close(rig.h);
  // The erase fails on the closed handle, so neither the command count nor the clock moves.
  EXPECT_NE(rig.erase(0, 0, 1), 0);
  EXPECT_EQ(disk.commandCount(), 2u) << "a closed handle's command never reaches the disk";
  EXPECT_NEAR(disk.deviceSeconds(), 4500e-6, 1e-12);
}

TEST(SimClock, DeadlinesSaturateInsteadOfOverflowing) {
  using Clock = SimDisk::Clock;
  const Clock::time_point now = Clock::now(), last = Clock::time_point::max();
  struct Case {
    const char* name;
    Clock::time_point start;
    double us;
    Clock::time_point due;
  };
  const Case cases[] = {
      {"an ordinary cost", now, 1.5, now + std::chrono::nanoseconds(1500)},
      {"nothing", now, 0, now},
      {"a negative cost", now, -5, now},
      {"not a number", now, std::nan(""), now},
      {"beyond the clock", now, 1e300, last},
      {"infinite", now, HUGE_VAL, last},
      {"just past the clock's end", last - std::chrono::nanoseconds(1000), 1.001, last},
      {"at the clock's end", last, 1, last},
      {"a cost that double rounds up to the room", Clock::time_point{},
       double(std::chrono::nanoseconds::max().count()) / 1e3, last},
  };
  // DueAfter adds the cost in microseconds to the start, so 1.5 us becomes 1500 ns. A zero,
  // negative or NaN cost leaves the start as it is. Any sum past the clock's end is clamped to
  // time_point::max(), even when the double conversion would round up to exactly the room left.
  for (const Case& c : cases) EXPECT_EQ(SimDisk::DueAfter(c.start, c.us), c.due) << c.name;
}

}  // namespace
}  // namespace kvx::sim::test

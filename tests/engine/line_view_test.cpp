// The rules of the line's view: when a station counts as up, stale or gone,
// which sockets are suspect, when a serial range runs out.
#include <gtest/gtest.h>

#include "engine/report/line_view.h"
#include "engine/serial_numbers.h"

namespace kvx {
namespace {

TEST(LineViewRules, StationStateFromItsLastBeat) {
  LineViewRules rules;
  rules.upSeconds = 30;
  rules.goneSeconds = 600;
  struct Case {
    double age;
    bool stopped;
    StationState want;
  } cases[] = {
      {0, false, StationState::Up},      {30, false, StationState::Up},
      {30.5, false, StationState::Stale}, {600, false, StationState::Stale},
      {601, false, StationState::Gone},  {1, true, StationState::Gone},  // a clean stop
  };
  for (const Case& c : cases)
    EXPECT_EQ(JudgeStation(c.age, c.stopped, rules), c.want) << c.age << " " << c.stopped;
}

TEST(LineViewRules, SuspectSocketsFailFarMoreOftenThanTheirStation) {
  LineViewRules rules;  // at least 3 failures and 3 x the station's rate
  // Station a: 16 sockets of 4 jobs, one socket failing all 4 (rate 1 vs the
  // station's 4/64), one with a single failure. Station b: everything fails
  // half the time, so no socket stands out. Station c: a socket with two
  // failures of two jobs is too few to judge.
  std::vector<SocketRow> sockets;
  for (int i = 0; i < 16; ++i)
    sockets.push_back({"a", "1-1." + std::to_string(i), 4, i == 3 ? 4u : i == 7 ? 1u : 0u, {}});
  for (int i = 0; i < 4; ++i) sockets.push_back({"b", "2-" + std::to_string(i), 10, 5, {}});
  sockets.push_back({"c", "3-1", 2, 2, {}});
  sockets.push_back({"c", "3-2", 50, 0, {}});
  const std::vector<StationJobs> stations{{"a", 64, 5}, {"b", 40, 20}, {"c", 52, 2}};
  const auto suspects = SuspectSockets(sockets, stations, rules);
  ASSERT_EQ(suspects.size(), 1u);
  EXPECT_EQ(suspects[0].station, "a");
  EXPECT_EQ(suspects[0].portKey, "1-1.3");

  // Three failures are enough at a station that fails nowhere else.
  const auto alone = SuspectSockets({{"d", "x", 3, 3, {}}, {"d", "y", 30, 0, {}}},
                                    {{"d", 33, 3}}, rules);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].portKey, "x");

  // One bad socket of two: measured against its station's whole rate (10 of
  // 20) it would never stand out; against the other socket (0 of 10) it does.
  // A socket that is its station's only one has nothing to stand out from.
  const auto pair = SuspectSockets({{"e", "bad", 10, 10, {}}, {"e", "good", 10, 0, {}},
                                    {"f", "only", 5, 5, {}}},
                                   {{"e", 20, 10}, {"f", 5, 5}}, rules);
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].portKey, "bad");
}

TEST(LineViewRules, SerialRangeRunsOutAtTodaysRate) {
  SerialRange r;
  r.usedToday = 100;
  EstimateRunOut(r, kLastSerialNumber - 1000, 10.0);  // 10 h into the day
  EXPECT_EQ(r.left, 1000);
  EXPECT_DOUBLE_EQ(r.perHour, 10.0);
  ASSERT_TRUE(r.hoursLeft);
  EXPECT_DOUBLE_EQ(*r.hoursLeft, 100.0);
  // Nothing used today: no estimate; a counter at its end has none left.
  SerialRange idle;
  EstimateRunOut(idle, kLastSerialNumber, 3.0);
  EXPECT_EQ(idle.left, 0);
  EXPECT_FALSE(idle.hoursLeft);
}

}  // namespace
}  // namespace kvx

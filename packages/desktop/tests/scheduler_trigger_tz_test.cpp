// Runs once per zone (TZ set by ctest). The offset-less readings are checked against hand-written tables for
// the zones they were written for; in any other zone those cases are skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenlark_core/time.hpp"
#include "scheduler/rules.hpp"

namespace {

using scheduler::to_utc_trigger_at;

struct Case {
  std::string scheduled_at;
  std::string expected;  // the trigger time, or empty for the parse error
};

void expect_triggers(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    const auto got = to_utc_trigger_at(c.scheduled_at);
    if (c.expected.empty()) {
      EXPECT_EQ(got, std::unexpected("Cannot parse scheduledAt: " + c.scheduled_at)) << c.scheduled_at;
    } else {
      EXPECT_EQ(got, c.expected) << c.scheduled_at;
    }
  }
}

// The zone ctest chose for this run; the program reads the same variable.
std::string zone_name() {
  const char *zone = std::getenv("TZ");
  return zone == nullptr ? std::string() : std::string(zone);
}

TEST(ToUtcTriggerAt, WrittenOffsetsInEveryZone) {
  expect_triggers({
      {"2026-04-06T09:00:00+02:00", "2026-04-06T07:00:00.000Z"},
      {"2026-04-06T09:00:00Z", "2026-04-06T09:00:00.000Z"},
      {"2026-04-06t09:00:00z", "2026-04-06T09:00:00.000Z"},
      {"2026-01-01T01:30:00+05:30", "2025-12-31T20:00:00.000Z"},
      {"2026-04-06T21:00:00-05:00", "2026-04-07T02:00:00.000Z"},
      {"2026-04-06T09:00:00.5+00:00", "2026-04-06T09:00:00.500Z"},
      {"2026-04-06T09:00:00.123999999Z", "2026-04-06T09:00:00.123Z"},
      {"1969-12-31T23:59:59.9999Z", "1969-12-31T23:59:59.999Z"},
      {"tomorrow", ""},
      {"", ""},
      {"2026-04-06", ""},
      {"2026-04-06T09:00:00.5", ""},
      {"2026-04-06T09:00:00+0200", ""},
      {"2026-04-06T09:00:00 ", ""},
      {"2026-02-30T09:00", ""},
      {"2026-04-06T24:00", ""},
  });
}

TEST(ToUtcTriggerAt, LocalReadingsInTheMachinesZone) {
  struct ZoneCases {
    std::string_view zone;
    std::vector<Case> cases;
  };
  const std::vector<ZoneCases> zones = {
      {"UTC",
       {{"2026-04-06T09:00", "2026-04-06T09:00:00.000Z"},
        {"2026-03-29T02:30:00", "2026-03-29T02:30:00.000Z"}}},
      {"Africa/Johannesburg",
       {{"2026-04-06T09:00", "2026-04-06T07:00:00.000Z"},
        {"2026-04-06T09:00:59", "2026-04-06T07:00:59.000Z"}}},
      {"Europe/Berlin",
       {{"2026-01-15T09:00:00", "2026-01-15T08:00:00.000Z"},
        {"2026-04-06T09:00", "2026-04-06T07:00:00.000Z"},
        {"2026-03-29T02:30:00", ""},  // skipped by the spring change
        {"2026-03-29T02:00", ""},
        {"2026-03-29T03:00", "2026-03-29T01:00:00.000Z"},
        {"2026-10-25T02:30", ""},  // read twice after the autumn change
        {"2026-10-25T03:00:00", "2026-10-25T02:00:00.000Z"}}},
      {"America/New_York",
       {{"2026-04-06T09:00", "2026-04-06T13:00:00.000Z"},
        {"2026-03-08T02:30", ""},
        {"2026-11-01T01:30:00", ""},
        {"2026-11-01T00:59:59", "2026-11-01T04:59:59.000Z"}}},
      {"Australia/Lord_Howe",
       {{"2026-04-06T09:00", "2026-04-05T22:30:00.000Z"},
        {"2026-10-04T02:15", ""},
        {"2026-10-04T02:30", "2026-10-03T15:30:00.000Z"},
        {"2026-04-05T01:45:00", ""},
        {"2026-04-05T01:29", "2026-04-04T14:29:00.000Z"}}},
  };
  const std::string zone = zone_name();
  for (const ZoneCases &z : zones) {
    if (z.zone == zone) {
      expect_triggers(z.cases);
      return;
    }
  }
  GTEST_SKIP() << "no local-time cases for " << zone;
}

// The queue check's due test reads a time as its trigger names it; where no trigger can be made from the
// text (a local time the clocks skip or repeat), as the store reads it: offset-less as UTC.
TEST(IsPastTrigger, OffsetLessTimesAreDueAtTheirTriggerInstant) {
  using std::chrono::nanoseconds;
  struct Due {
    std::string scheduled_at;
    std::string due;  // the first instant at which a grace of 5 minutes has passed, as RFC 3339 UTC
  };
  std::vector<Due> cases = {{"2026-04-06T09:00:00+02:00", "2026-04-06T07:05:00Z"}};
  const std::string zone = zone_name();
  if (zone == "Europe/Berlin") {
    cases.push_back({"2026-04-06T09:00", "2026-04-06T07:05:00Z"});
    cases.push_back({"2026-03-29T02:30", "2026-03-29T02:35:00Z"});  // skipped locally
  } else if (zone == "America/New_York") {
    cases.push_back({"2026-04-06T09:00:00", "2026-04-06T13:05:00Z"});
    cases.push_back({"2026-11-01T01:30:00", "2026-11-01T01:35:00Z"});  // read twice locally
  } else if (zone == "UTC") {
    cases.push_back({"2026-04-06T09:00", "2026-04-06T09:05:00Z"});
  }
  for (const Due &c : cases) {
    SCOPED_TRACE(c.scheduled_at);
    const auto due = quenlark_core::parse_rfc3339(c.due).value().utc;
    EXPECT_TRUE(scheduler::is_past_trigger(c.scheduled_at, due, 5));
    EXPECT_FALSE(scheduler::is_past_trigger(c.scheduled_at, due - nanoseconds{1}, 5));
  }
  EXPECT_FALSE(scheduler::is_past_trigger("tomorrow", quenlark_core::SysNanos::max(), 5));
}

}  // namespace

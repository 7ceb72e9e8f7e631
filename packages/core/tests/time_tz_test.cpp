// Runs once per zone (TZ set by ctest). Expectations about local time are built through the local-zone
// functions themselves or cross-checked against the C library, so every case holds in every zone;
// cases that need a clock change run only in the zone they were written for.

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "quenlark_core/time.hpp"
#include "time_builders.hpp"

namespace quenlark_core {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using time_builders::utc;
using time_builders::wall;
using time_builders::zone_name;

// Checks the conversion between UTC instants and wall-clock readings in the zone the process runs
// in, then the parsing and printing of timestamps, then the replaceable clock. The zone tests walk
// through real instants with to_local and local_reading, and hand readings to resolve_local, whose
// kind tells whether a reading happens once, twice or not at all. Tables tied to named zones are
// filtered by zone_name, so a run checks just the rows of its own zone. A pinned clock outlives
// the call that sets it, so the test that pins one needs this fixture.
class ClockTest : public ::testing::Test {
 protected:
  // An empty function takes the override away. TearDown also runs after a fatal assertion, which
  // leaves the test body early and would skip a reset written there.
  void TearDown() override { set_clock_for_testing({}); }
};

TEST(LocalZone, FollowsTheTzVariable) {
  ASSERT_NE(local_zone(), nullptr);
  const char *tz = std::getenv("TZ");
  // Without TZ there is no name to compare the chosen zone with.
  if (tz == nullptr) GTEST_SKIP() << "TZ not set";
  std::string expected(tz);
  // POSIX lets TZ start with a colon, while locate_zone wants the bare name: ":Europe/Berlin"
  // becomes "Europe/Berlin". The emptiness check comes first because front() on an empty string is
  // undefined.
  if (!expected.empty() && expected.front() == ':') expected.erase(0, 1);
  // A zone name may be a link ("UTC" -> "Etc/UTC"); what counts is that it is the zone TZ names.
  EXPECT_EQ(local_zone(), date::locate_zone(expected));
}

// Steps of 77 minutes move the minute of the hour on by 17 each time. As 17 and 60 share no
// factor, all sixty minute values come up, in about 6,800 instants over the year.
TEST(LocalZone, OffsetsAgreeWithTheCLibraryThroughoutAYear) {
  // The C library honours TZ; the zone chosen here must give the same offset at every instant,
  // including both sides of each clock change.
  for (auto t = utc(2026, 1, 1, 0, 0); t < utc(2027, 1, 1, 0, 0); t += 1h + 17min) {
    // The instants are whole minutes, so the cast to seconds loses nothing.
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<seconds>(t));
    std::tm tm{};
    ASSERT_NE(localtime_r(&secs, &tm), nullptr);
    const Instant local = to_local(t);
    // tm_gmtoff counts seconds east of UTC, 3600 for Berlin in winter, the same unit and sign as
    // the offset. The message prints the instant with a zero offset, so a failure names it in UTC.
    ASSERT_EQ(local.offset.count(), tm.tm_gmtoff) << format_rfc3339(Instant{t, {}});
    // Going local adds an offset but must leave the instant itself alone.
    ASSERT_EQ(local.utc, t);
    const LocalNanos reading = local_reading(t);
    // The reading is split into a calendar day and the time since that day's midnight. In Berlin,
    // 2026-01-01T00:00Z reads 01:00, so the remainder is one hour.
    const auto day = date::floor<date::days>(reading);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss hms{reading - day};
    ASSERT_EQ(static_cast<int>(ymd.year()), tm.tm_year + 1900);
    ASSERT_EQ(static_cast<unsigned>(ymd.day()), static_cast<unsigned>(tm.tm_mday));
    ASSERT_EQ(hms.hours().count(), tm.tm_hour);
    ASSERT_EQ(hms.minutes().count(), tm.tm_min);
  }
}

// Round trip from instant to reading and back. Steps of a quarter hour land on both ends of a
// one-hour change and of Lord Howe's half-hour one, which the count at the end relies on.
TEST(LocalZone, EveryReadingOfARealInstantResolvesBackToIt) {
  int ambiguous = 0;
  for (auto t = utc(2026, 1, 1, 0, 0); t < utc(2027, 1, 1, 0, 0); t += 15min) {
    const LocalResolution r = resolve_local(local_reading(t));
    // A reading taken from an instant that happened was shown by the clock, so it cannot lie in a
    // gap.
    ASSERT_NE(r.kind, LocalKind::nonexistent) << format_rfc3339(to_local(t));
    // A repeated reading belongs to two instants, so there is no single one to compare with t; it
    // is only counted.
    if (r.kind == LocalKind::ambiguous) {
      ++ambiguous;
      continue;
    }
    ASSERT_EQ(r.instant.utc, t);
    ASSERT_EQ(r.instant.offset, to_local(t).offset);
  }
  const std::string zone = zone_name();
  // Each repeated quarter hour is met twice, once on either side of the change.
  int expected = 0;
  // One hour repeats in these zones: four quarter-hour readings, each met twice, make 8. Lord Howe
  // repeats half an hour, so two readings make 4. Zones not named here must meet none.
  if (zone == "Europe/Berlin" || zone == "America/New_York") expected = 8;
  if (zone == "Australia/Lord_Howe") expected = 4;
  EXPECT_EQ(ambiguous, expected);
}

// The local answers come from the C library where it reads the same zone file as the date library; both
// must then agree around every clock change the file lists (until 2038, after which the date library keeps
// the last listed offset while the C library follows the zone's rule).
TEST(LocalZone, AnswersAsTheZoneDatabaseAroundEveryClockChange) {
  const date::time_zone *zone = local_zone();
  ASSERT_NE(zone, nullptr);
  // An ASSERT inside this lambda returns from the lambda alone, so the loop that calls it has to
  // ask HasFatalFailure to stop the test.
  const auto expect_same = [&](date::local_seconds reading) {
    const date::local_info info = zone->get_info(reading);
    const LocalResolution r = resolve_local(LocalNanos{reading});
    // The reading is dressed up as a UTC instant only to print it; the +00:00 in the message is
    // not its real offset.
    const std::string where = format_rfc3339(Instant{SysNanos{reading.time_since_epoch()}, {}});
    switch (info.result) {
      case date::local_info::unique:
        ASSERT_EQ(r.kind, LocalKind::unique) << where;
        ASSERT_EQ(r.instant.offset, info.first.offset) << where;
        // The instant is the reading minus the offset: 03:00 at +2h is 01:00 UTC.
        ASSERT_EQ(r.instant.utc, SysNanos{reading.time_since_epoch() - info.first.offset}) << where;
        break;
      case date::local_info::nonexistent:
        ASSERT_EQ(r.kind, LocalKind::nonexistent) << where;
        break;
      default:
        ASSERT_EQ(r.kind, LocalKind::ambiguous) << where;
    }
  };
  const date::sys_seconds end{date::sys_days{date::year{2038} / 1 / 1}};
  date::sys_seconds t{date::sys_days{date::year{1900} / 1 / 1}};
  // Each turn handles one stretch of constant offset. Its end is the first instant of the next
  // stretch, so setting t to it visits the stretches in order with no gap.
  while (t < end) {
    const date::sys_info info = zone->get_info(t);
    ASSERT_EQ(to_local(SysNanos{t}).offset, info.offset) << format_rfc3339(Instant{SysNanos{t}, {}});
    // The last stretch has no change left to test. In a zone without further changes its end lies
    // far beyond what 64-bit nanoseconds since 1970 can hold, so leaving here also keeps the
    // SysNanos conversions below in range.
    if (info.end >= end) break;
    const date::sys_info next = zone->get_info(info.end);
    // The old offset holds up to the last second before the change and the new one from the change
    // itself.
    ASSERT_EQ(to_local(SysNanos{info.end} - 1s).offset, info.offset);
    ASSERT_EQ(to_local(SysNanos{info.end}).offset, next.offset);
    // One change has two wall-clock readings, one by each offset. For Berlin's change at 01:00 UTC
    // on 2026-03-29 they are 02:00 and 03:00, the two edges of the gap.
    for (const seconds offset : {info.offset, next.offset}) {
      const date::local_seconds change{info.end.time_since_epoch() + offset};
      // The steps sit on and just beside shifts of half an hour and an hour, and reach 150 minutes
      // either way, so readings inside, at the edge of and well outside the gap or overlap are all
      // compared.
      for (const seconds step :
           std::initializer_list<seconds>{-150min, -90min, -60min, -31min, -30min, -1s, 0s, 1s, 29min, 30min,
                                          59min, 60min, 61min, 90min, 150min}) {
        expect_same(change + step);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    t = info.end;
  }
}

// The zone files list clock changes only until 2037; later ones come from the zone's rule, which the
// date library's reading of those files lacks (it kept the last listed offset for ever).
TEST(LocalZone, ClockChangesGoOnAfter2037) {
  struct Case {
    const char *zone;
    SysNanos at;
    seconds offset;
  };
  // Each zone has a July row, whose offset differs from the one in force at the end of 2037.
  // Berlin would read +1h instead of +2h in July 2040 if the last listed offset were simply kept.
  const std::vector<Case> cases = {
      {"Europe/Berlin", utc(2040, 1, 15, 12, 0), 1h},
      {"Europe/Berlin", utc(2040, 7, 1, 12, 0), 2h},
      {"America/New_York", utc(2040, 7, 1, 12, 0), -4h},
      {"America/New_York", utc(2045, 12, 1, 12, 0), -5h},
      {"Australia/Lord_Howe", utc(2040, 1, 15, 12, 0), 11h},
      {"Australia/Lord_Howe", utc(2040, 7, 15, 12, 0), 10h + 30min},
  };
  const std::string zone = zone_name();
  int checked = 0;
  for (const Case &c : cases) {
    if (zone != c.zone) continue;
    ++checked;
    EXPECT_EQ(to_local(c.at).offset, c.offset) << format_rfc3339(Instant{c.at, {}});
  }
  // The same must hold from reading to instant: 02:30 is skipped in March 2040 and repeated in
  // October, and 03:00 on the October day is already back on winter time.
  if (zone == "Europe/Berlin") {
    EXPECT_EQ(resolve_local(wall(2040, 3, 25, 2, 30)).kind, LocalKind::nonexistent);
    EXPECT_EQ(resolve_local(wall(2040, 10, 28, 2, 30)).kind, LocalKind::ambiguous);
    EXPECT_EQ(resolve_local(wall(2040, 10, 28, 3, 0)).instant.offset, 1h);
  }
  // In a zone without rows nothing was compared, so the run reports a skip rather than a pass.
  if (checked == 0) GTEST_SKIP() << "no clock changes in " << zone;
}

// One reading with its expected resolution. Rows for skipped or repeated readings leave the offset
// at zero, and the test does not look at it.
struct ZoneCase {
  const char *zone;
  LocalNanos reading;
  LocalKind kind;
  seconds offset;  // when unique
};

TEST(LocalZone, ClockChangesOfTheActiveZone) {
  // The rows pin the edges of each change, with the start included and the end excluded. Berlin
  // skips 02:00 to 02:59:59 on 29 March, so 01:59:59 and 03:00 are ordinary readings. Lord Howe
  // moves by half an hour, so its gap ends at 02:30. Kolkata has no change and reads 02:30 on
  // Berlin's gap day as usual.
  const std::vector<ZoneCase> cases = {
      {"Europe/Berlin", wall(2026, 3, 29, 1, 59, 59), LocalKind::unique, 1h},
      {"Europe/Berlin", wall(2026, 3, 29, 2, 0), LocalKind::nonexistent, {}},
      {"Europe/Berlin", wall(2026, 3, 29, 2, 59, 59), LocalKind::nonexistent, {}},
      {"Europe/Berlin", wall(2026, 3, 29, 3, 0), LocalKind::unique, 2h},
      {"Europe/Berlin", wall(2026, 10, 25, 1, 59, 59), LocalKind::unique, 2h},
      {"Europe/Berlin", wall(2026, 10, 25, 2, 0), LocalKind::ambiguous, {}},
      {"Europe/Berlin", wall(2026, 10, 25, 2, 59, 59), LocalKind::ambiguous, {}},
      {"Europe/Berlin", wall(2026, 10, 25, 3, 0), LocalKind::unique, 1h},
      {"America/New_York", wall(2026, 3, 8, 2, 30), LocalKind::nonexistent, {}},
      {"America/New_York", wall(2026, 3, 8, 3, 0), LocalKind::unique, -4h},
      {"America/New_York", wall(2026, 11, 1, 1, 30), LocalKind::ambiguous, {}},
      {"America/New_York", wall(2026, 11, 1, 2, 0), LocalKind::unique, -5h},
      {"Australia/Lord_Howe", wall(2026, 10, 4, 2, 0), LocalKind::nonexistent, {}},
      {"Australia/Lord_Howe", wall(2026, 10, 4, 2, 29, 59), LocalKind::nonexistent, {}},
      {"Australia/Lord_Howe", wall(2026, 10, 4, 2, 30), LocalKind::unique, 11h},
      {"Australia/Lord_Howe", wall(2026, 4, 5, 1, 29, 59), LocalKind::unique, 11h},
      {"Australia/Lord_Howe", wall(2026, 4, 5, 1, 30), LocalKind::ambiguous, {}},
      {"Australia/Lord_Howe", wall(2026, 4, 5, 2, 0), LocalKind::unique, 10h + 30min},
      {"Asia/Kolkata", wall(2026, 3, 29, 2, 30), LocalKind::unique, 5h + 30min},
  };
  int ran = 0;
  for (const ZoneCase &c : cases) {
    if (zone_name() != c.zone) continue;
    ++ran;
    SCOPED_TRACE(date::format("%F %T", c.reading));
    const LocalResolution r = resolve_local(c.reading);
    // Fatal, because the instant compared below has a meaning here only when the kind is right.
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == LocalKind::unique) {
      EXPECT_EQ(r.instant.offset, c.offset);
      // For Kolkata, 02:30 less 5h30 is 21:00 UTC on the day before. The next check goes back from
      // that instant to the reading.
      EXPECT_EQ(r.instant.utc.time_since_epoch(), c.reading.time_since_epoch() - c.offset);
      EXPECT_EQ(local_reading(r.instant.utc), c.reading);
    }
  }
  if (ran == 0) GTEST_SKIP() << "no clock-change cases for " << zone_name();
}

// The utc field is the instant once the written offset has been taken off; offset is the one
// written in the text, kept separately.
struct ParseCase {
  const char *text;
  SysNanos utc;
  seconds offset;
};

TEST(ParseRfc3339, ReadsEveryAllowedForm) {
  // The offset is subtracted even across midnight: 00:30 at +23:59 is 00:31 on the day before.
  // Second 60 is accepted and rolls over into the next minute, here into the new year. The
  // separator may be T, t or a blank, and -00:00 reads as a zero offset.
  const std::vector<ParseCase> cases = {
      {"2024-11-05T09:00:00+01:00", utc(2024, 11, 5, 8, 0), 1h},
      {"2024-11-05t09:00:00Z", utc(2024, 11, 5, 9, 0), 0s},
      {"2024-11-05 09:00:00z", utc(2024, 11, 5, 9, 0), 0s},
      {"2024-11-05T09:00:00-00:00", utc(2024, 11, 5, 9, 0), 0s},
      {"2024-11-05T09:00:00.5-05:30", utc(2024, 11, 5, 14, 30, 0, 500'000'000), -(5h + 30min)},
      {"2024-11-04T20:41:12.512904+00:00", utc(2024, 11, 4, 20, 41, 12, 512'904'000), 0s},
      {"2024-11-05T09:00:00.123456789Z", utc(2024, 11, 5, 9, 0, 0, 123'456'789), 0s},
      // Digits past the nanosecond are dropped, not rounded.
      {"2024-11-05T09:00:00.1234567899999Z", utc(2024, 11, 5, 9, 0, 0, 123'456'789), 0s},
      {"2024-11-05T00:30:00+23:59", utc(2024, 11, 4, 0, 31), 23h + 59min},
      {"2024-02-29T23:59:59+00:00", utc(2024, 2, 29, 23, 59, 59), 0s},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0), 0s},
      {"1970-01-01T00:00:00.000000001Z", utc(1970, 1, 1, 0, 0, 0, 1), 0s},
      {"1969-12-31T23:59:59.999999999Z", utc(1969, 12, 31, 23, 59, 59, 999'999'999), 0s},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    // Fatal, since the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->utc, c.utc);
    EXPECT_EQ(parsed->offset, c.offset);
  }
}

TEST(ParseRfc3339, RejectsEverythingElse) {
  // The texts break one rule or another: colon in the offset, digits after the point, two-digit
  // fields, real calendar days, nothing before or after. Second 61 fails where 60 passes. The
  // years 1500 and 2300 are well formed but lie outside the span of 64-bit nanoseconds around
  // 1970, roughly 1677 to 2262.
  for (const char *text : {"",
                           "2024-11-05T09:00:00",
                           "2024-11-05T09:00Z",
                           "2024-11-05",
                           "2024-11-05T09:00:00+0100",
                           "2024-11-05T09:00:00+01",
                           "2024-11-05T09:00:00.Z",
                           "2024-11-05T09:00:00,5Z",
                           "2024-13-01T00:00:00Z",
                           "2024-00-10T00:00:00Z",
                           "2023-02-29T00:00:00Z",
                           "2024-04-31T00:00:00Z",
                           "2024-11-00T00:00:00Z",
                           "2024-11-05T24:00:00Z",
                           "2024-11-05T09:60:00Z",
                           "2024-11-05T09:00:61Z",
                           "2024-11-05T09:00:00+24:00",
                           "2024-11-05T09:00:00+01:60",
                           "2024-11-05X09:00:00Z",
                           "2024-11-05_09:00:00Z",
                           " 2024-11-05T09:00:00Z",
                           "2024-11-05T09:00:00Z ",
                           "2024-11-05T09:00:00Zjunk",
                           "2024-1-05T09:00:00Z",
                           "2024-11-05T9:00:00Z",
                           "+2024-11-05T09:00:00Z",
                           "24-11-05T09:00:00Z",
                           "2024-11-05T09:00:00.5",
                           "2024-11-05T09:00:00 +01:00",
                           "1500-01-01T00:00:00Z",
                           "2300-01-01T00:00:00Z",
                           "tomorrow"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(ParseNaive, WholeTextMustMatchThePattern) {
  struct Case {
    const char *text;
    bool seconds_form;
    bool minutes_form;
  };
  // No text fits both forms, so a caller can try one after the other. These readers are stricter
  // than parse_rfc3339: a blank or a small t as separator, a fraction or an offset is refused.
  const std::vector<Case> cases = {
      {"2024-11-05T09:00:00", true, false},        {"2024-11-05T09:00", false, true},
      {"2024-11-05T09:00:00.5", false, false},     {"2024-11-05T09:00:00Z", false, false},
      {"2024-11-05T09:00:00+01:00", false, false}, {"2024-11-05 09:00:00", false, false},
      {"2024-11-05 09:00", false, false},          {"2024-11-05t09:00", false, false},
      {"2024-11-05T09:00:", false, false},         {"2024-11-05T9:00", false, false},
      {"2024-11-05T09:00 ", false, false},         {"2024-11-31T09:00", false, false},
      {"2024-11-05T25:00", false, false},          {"", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_naive_seconds(c.text).has_value(), c.seconds_form);
    EXPECT_EQ(parse_naive_minutes(c.text).has_value(), c.minutes_form);
  }
  // An empty optional compares unequal to a value, so these lines check success and value
  // together.
  EXPECT_EQ(parse_naive_seconds("2024-11-05T09:07:31"), wall(2024, 11, 5, 9, 7, 31));
  EXPECT_EQ(parse_naive_minutes("2024-11-05T09:07"), wall(2024, 11, 5, 9, 7));
}

TEST(FormatRfc3339, FewestFractionDigitsAndColonOffset) {
  struct Case {
    Instant instant;
    const char *text;
  };
  // Fractions come in groups of none, three, six or nine digits, the shortest that loses nothing:
  // 500,000,000 ns prints as .500 and 120,000 ns as .000120.
  const std::vector<Case> cases = {
      {{utc(2024, 11, 5, 8, 0), 1h}, "2024-11-05T09:00:00+01:00"},
      {{utc(2024, 11, 5, 9, 0), 0s}, "2024-11-05T09:00:00+00:00"},
      {{utc(2024, 11, 4, 20, 41, 12, 512'904'000), 0s}, "2024-11-04T20:41:12.512904+00:00"},
      {{utc(2024, 11, 4, 20, 41, 12, 500'000'000), 0s}, "2024-11-04T20:41:12.500+00:00"},
      {{utc(2024, 11, 4, 20, 41, 12, 1), 0s}, "2024-11-04T20:41:12.000000001+00:00"},
      {{utc(2024, 11, 4, 20, 41, 12, 120'000), 0s}, "2024-11-04T20:41:12.000120+00:00"},
      {{utc(2024, 11, 5, 14, 30), -(5h + 30min)}, "2024-11-05T09:00:00-05:30"},
      {{utc(2024, 1, 1, 3, 0), -(9h)}, "2023-12-31T18:00:00-09:00"},
      {{utc(2026, 6, 10, 1, 0), 10h + 30min}, "2026-06-10T11:30:00+10:30"},
      {{utc(1969, 12, 31, 23, 59, 59, 999'000'000), 0s}, "1969-12-31T23:59:59.999+00:00"},
      // Historic offsets with seconds are written to the minute, the clock shown to match.
      {{utc(1900, 1, 1, 0, 0), 19min + 32s}, "1900-01-01T00:20:00+00:20"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(format_rfc3339(c.instant), c.text);
    const auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    // Only the instant is compared. The offset of 19min 32s comes back as 20min, but as the
    // printed clock was moved along with it, 00:20 less 20min is still midnight UTC.
    EXPECT_EQ(back->utc, c.instant.utc) << c.text;
  }
}

TEST_F(ClockTest, PinnedClockFeedsNowAndIsRestored) {
  set_clock_for_testing([] { return utc(2024, 11, 4, 20, 41, 12, 512'904'000); });
  EXPECT_EQ(clock_now(), utc(2024, 11, 4, 20, 41, 12, 512'904'000));
  EXPECT_EQ(now_utc_rfc3339(), "2024-11-04T20:41:12.512904+00:00");
  // Two separate readings of the clock can be equal only because the pinned one stands still.
  EXPECT_EQ(now_local().utc, clock_now());
  EXPECT_EQ(now_local().offset, to_local(clock_now()).offset);

  set_clock_for_testing({});
  const auto system = std::chrono::system_clock::now();
  // The real clock moves between the two readings, so they are compared with a margin.
  EXPECT_LT(std::chrono::abs(clock_now() - system), 5s);
}

}  // namespace
}  // namespace quenlark_core

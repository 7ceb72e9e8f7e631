// Runs once per zone (TZ set by ctest). Local expectations are built with resolve_local, so the tables
// hold in every zone; the clock is pinned so the odd offset is known. Cases around clock changes run
// only in the zone they were written for.

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quenlark_core/scheduling.hpp"
#include "quenlark_core/time.hpp"
#include "time_builders.hpp"

namespace quenlark_core::scheduling {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using time_builders::utc;
using time_builders::wall;
using time_builders::zone_name;

// A local wall-clock time that names exactly one instant in the active zone.
Instant at_local(int y, unsigned m, unsigned d, int h, int mi, int s = 0, long ns = 0) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns an Instant. A skipped or repeated time is therefore
  // reported, but the test runs on with whatever instant came back.
  const LocalResolution r = resolve_local(wall(y, m, d, h, mi, s, ns));
  EXPECT_EQ(r.kind, LocalKind::unique) << y << "-" << m << "-" << d << " " << h << ":" << mi;
  return r.instant;
}

// June 2026 is free of clock changes in every zone under test; the 10th is a Wednesday.
Instant june(unsigned d, int h, int mi, int s = 0, long ns = 0) { return at_local(2026, 6, d, h, mi, s, ns); }

// Comparing texts rather than instants makes the written offset part of each check: the same
// moment in another offset is a mismatch.
std::string text(const Instant &i) { return format_rfc3339(i); }
// Folds success and failure into one string, so a table row can expect either. The "error: "
// prefix keeps a message from being mistaken for a time.
std::string text(const std::expected<Instant, std::string> &r) {
  return r ? format_rfc3339(*r) : "error: " + r.error();
}

const std::string UNKNOWN_TAIL =
    "\". Use: morning, afternoon, evening, tonight, tomorrow, monday\u2013sunday, now";

// Fixture for tests whose results depend on the odd offset. The plain TEST cases do without it:
// they pass the current time in themselves or only parse text.
class Scheduling : public ::testing::Test {
 protected:
  // With offset 0 the tables can state bare results, such as 19:00 for the middle of 17:00 to
  // 21:00. Tests that want another offset pin it again in their body.
  void SetUp() override { pin_odd_offset(0); }
  // An empty function takes the pin out, so it does not outlive the test that set it.
  void TearDown() override { set_clock_for_testing({}); }

  // The odd offset is the clock's nanosecond part, lowest three bits.
  static void pin_odd_offset(long nanos) {
    // nanos is captured by value because the lambda is called after this function has returned.
    // The base is a whole second, so for 0 to 999'999'999 the argument is exactly the clock's
    // nanosecond part.
    set_clock_for_testing([nanos] { return utc(2026, 6, 1, 0, 0, 0, nanos); });
  }
};

// ---- staleness and trigger time ----

TEST(IsStaleAt, ElapsedWholeMillisecondsAgainstTheThreshold) {
  const SysNanos now = utc(2026, 6, 10, 12, 0);
  struct Case {
    SysNanos file_time;
    std::int64_t threshold;
    bool stale;
  };
  // Stale means strictly more whole milliseconds than the threshold. The first two rows fix
  // STALE_THRESHOLD_MS at 1'800'000, which is 30 minutes: equal is still fresh, one more is stale.
  // In the last row the distance from the earliest time to 2026 does not fit in 64-bit
  // nanoseconds; it must still count as more than the largest threshold but one, so the elapsed
  // value has to saturate instead of wrapping to a negative.
  const std::vector<Case> cases = {
      {now - 1'800'000ms, STALE_THRESHOLD_MS, false},
      {now - 1'800'001ms, STALE_THRESHOLD_MS, true},
      {now - 1'800'000ms - 999'999ns, STALE_THRESHOLD_MS, false},  // the sub-millisecond rest is dropped
      {now - 1'800'001ms + 1ns, STALE_THRESHOLD_MS, false},
      {now + 1ns, 0, false},
      {now + 1h, 0, false},
      {now, 0, false},
      {now - 1ms, 0, true},
      {now - 1ms, -1, true},
      {now + 1h, -1, true},  // a future file time counts as 0 elapsed, which exceeds -1
      {SysNanos::min(), std::numeric_limits<std::int64_t>::max() - 1, true},
  };
  // The rows carry no name, so the index is what identifies a failing one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(is_stale_at(cases[i].file_time, now, cases[i].threshold), cases[i].stale) << "case " << i;
  }
  // The opposite extreme: a file time as far ahead of now as the type allows. The difference must
  // not wrap into a large positive age; it counts as 0 elapsed, which does not exceed 0.
  EXPECT_FALSE(is_stale_at(SysNanos::max(), SysNanos::min(), 0));
}

TEST(IsPastTriggerTimeAt, ReadsOffsetsAndTakesOffsetlessTextsAsUtc) {
  struct Case {
    const char *scheduled_at;
    SysNanos now;
    std::int64_t grace;
    bool past;
  };
  // The limit is scheduled time plus grace, and reaching it counts as past: 10:00+01:00 is 09:00
  // UTC, plus 5 minutes gives 09:05, and one nanosecond earlier is still not past. Text that
  // cannot be read is not past, even years later. A negative grace moves the limit forward in
  // time, so 12:00 with -5 is past from 11:55. The two extreme graces would overflow if converted
  // to nanoseconds, and must act as infinitely late and infinitely early.
  const std::vector<Case> cases = {
      {"2024-11-05T10:00:00+01:00", utc(2024, 11, 5, 9, 5), PUBLISH_GRACE_MINUTES, true},
      {"2024-11-05T10:00:00+01:00", utc(2024, 11, 5, 9, 5) - 1ns, PUBLISH_GRACE_MINUTES, false},
      {"2024-11-05t10:00:00.000000001+01:00", utc(2024, 11, 5, 9, 5), 5, false},
      {"2024-11-05 09:00:00z", utc(2024, 11, 5, 9, 5), 5, true},
      // Without an offset the text is UTC, whatever the machine's zone.
      {"2024-11-05T09:00", utc(2024, 11, 5, 9, 5), 5, true},
      {"2024-11-05T09:00", utc(2024, 11, 5, 9, 5) - 1ns, 5, false},
      {"2024-11-05T09:00:00", utc(2024, 11, 5, 9, 5), 5, true},
      {"2024-11-05T09:00:00", utc(2024, 11, 5, 9, 5) - 1ns, 5, false},
      {"2024-11-05T09:00:00.5", utc(2030, 1, 1, 0, 0), 5, false},
      {"2024-11-05T09:00:00 ", utc(2030, 1, 1, 0, 0), 5, false},
      {"", utc(2030, 1, 1, 0, 0), 5, false},
      {"next tuesday", utc(2030, 1, 1, 0, 0), 5, false},
      {"2000-01-01T00:00:00Z", utc(2026, 6, 10, 0, 0), 5, true},
      {"2026-06-10T12:00:00+00:00", utc(2026, 6, 10, 12, 0), 0, true},
      {"2026-06-10T12:00:00+00:00", utc(2026, 6, 10, 11, 55), -5, true},
      {"2026-06-10T12:00:00+00:00", utc(2262, 1, 1, 0, 0), std::numeric_limits<std::int64_t>::max(), false},
      {"2026-06-10T12:00:00+00:00", utc(1700, 1, 1, 0, 0), std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case &c : cases) {
    // The zero offset prints now in UTC, so a failure message reads the same in each zone.
    EXPECT_EQ(is_past_trigger_time_at(c.scheduled_at, c.now, c.grace), c.past)
        << "\"" << c.scheduled_at << "\" at " << format_rfc3339(Instant{c.now, {}}) << " grace " << c.grace;
  }
}

// ---- building blocks ----

TEST_F(Scheduling, OddOffsetComesFromTheClocksLowestNanosecondBits) {
  // Has seconds and a fraction so that the rows also show that only minutes are added: 14:00:17.25
  // with offset 5 becomes 14:05:17.25.
  const Instant t = june(10, 14, 0, 17, 250'000'000);
  struct Case {
    long nanos;
    int minutes;
  };
  // The offset is the value modulo 8, so it stays within 0 to 7: 8 gives 0, 13 (binary 1101) gives
  // 5, and 999'999'999 gives 7 because 1'000'000'000 divides by 8.
  for (const Case c : {Case{0, 0}, Case{5, 5}, Case{7, 7}, Case{8, 0}, Case{13, 5}, Case{999'999'999, 7}}) {
    pin_odd_offset(c.nanos);
    EXPECT_EQ(text(add_odd_offset(t)), text(june(10, 14, c.minutes, 17, 250'000'000))) << c.nanos;
  }
  // One nanosecond before the epoch. Both the count -1 and the fraction 999'999'999 end in three
  // set bits, which would give 7, yet a clock before 1970 is expected to add nothing.
  set_clock_for_testing([] { return utc(1969, 12, 31, 23, 59, 59, 999'999'999); });
  EXPECT_EQ(text(add_odd_offset(t)), text(t));

  // The result is written in the local offset, even when t was not.
  pin_odd_offset(3);
  const Instant foreign{utc(2026, 6, 10, 12, 0), -(9h)};
  EXPECT_EQ(text(add_odd_offset(foreign)), text(to_local(utc(2026, 6, 10, 12, 3))));
}

TEST_F(Scheduling, SetTimeTakesTheLocalDateOfT) {
  // Seconds and nanoseconds are cleared along with the change of hour and minute, so
  // 15:42:17.0000005 becomes exactly 08:00:00.
  EXPECT_EQ(text(set_time(june(10, 15, 42, 17, 500), 8, 0)), text(june(10, 8, 0)));
  EXPECT_EQ(text(set_time(june(10, 0, 5), 23, 59)), text(june(10, 23, 59)));
  EXPECT_EQ(text(set_time(june(10, 23, 55), 0, 0)), text(june(10, 0, 0)));
  // t written in another offset: its local date is what counts.
  const Instant foreign{june(10, 12, 0).utc, 14h};
  EXPECT_EQ(text(set_time(foreign, 21, 0)), text(june(10, 21, 0)));
  // Hour 24 is out of range, and t comes back unchanged instead of rolling over to the next
  // midnight.
  EXPECT_EQ(text(set_time(june(10, 9, 0), 24, 0)), text(june(10, 9, 0)));
}

// ---- slot finder ----

struct SlotCase {
  const char *name;
  Instant start;
  Instant end;
  // Passed on in the order written here. The order matters for the fallback row, whose times are
  // deliberately not ascending.
  std::vector<Instant> existing;
  std::string expected;  // text of the result, or "error: ..."
};

TEST_F(Scheduling, FindBestSlotTakesTheMiddleOfTheLargestGap) {
  const std::string no_slot = "error: " + std::string(NO_SLOT_ERROR);
  // Notes inside the window split it into gaps. The longest gap of at least 30 minutes wins, and
  // the result is its start plus half its length in whole minutes: 45.5 minutes halve to 22.75, so
  // 12:22. With no such gap and no note inside, the result is start plus 3 minutes, not checked
  // against the end. A note on either edge does not count as inside.
  const std::vector<SlotCase> cases = {
      {"empty window of four hours", june(10, 17, 0), june(10, 21, 0), {}, text(june(10, 19, 0))},
      {"last of three gaps wins",
       june(10, 17, 0),
       june(10, 21, 0),
       {june(10, 18, 0), june(10, 19, 0)},
       text(june(10, 20, 0))},
      {"note at start is no point of its own",
       june(10, 17, 0),
       june(10, 21, 0),
       {june(10, 17, 0), june(10, 17, 20)},
       text(june(10, 19, 10))},
      {"equal gaps: the earlier wins",
       june(10, 12, 0),
       june(10, 14, 0),
       {june(10, 13, 0)},
       text(june(10, 12, 30))},
      {"45.5 minute gap", june(10, 12, 0), june(10, 12, 45, 30), {june(10, 13, 30)}, text(june(10, 12, 22))},
      {"gap of 29:59 is too small",
       june(10, 12, 0),
       june(10, 12, 29, 59),
       {june(10, 13, 0)},
       text(june(10, 12, 3))},
      {"exactly 30 minutes is a gap",
       june(10, 12, 0),
       june(10, 12, 30),
       {june(10, 13, 0)},
       text(june(10, 12, 15))},
      {"short window, note inside", june(10, 20, 50), june(10, 21, 0), {june(10, 20, 55)}, no_slot},
      {"short window, notes elsewhere",
       june(10, 20, 50),
       june(10, 21, 0),
       {june(10, 12, 0), june(11, 9, 0)},
       text(june(10, 20, 53))},
      {"start plus 3 may lie past end",
       june(10, 20, 59),
       june(10, 21, 0),
       {june(10, 12, 0)},
       text(june(10, 21, 2))},
      {"note at end does not count as inside",
       june(10, 20, 50),
       june(10, 21, 0),
       {june(10, 21, 0)},
       text(june(10, 20, 53))},
      // Only a caller passing unsorted times reaches the fallback after the last note.
      {"fallback after the last note in given order",
       june(10, 12, 0),
       june(10, 12, 50),
       {june(10, 12, 30), june(10, 12, 10)},
       text(june(10, 12, 40))},
      {"gaps measured in whole seconds",
       june(10, 12, 0, 0, 600'000'000),
       june(10, 12, 30, 0, 500'000'000),
       {june(10, 13, 0)},
       text(june(10, 12, 3, 0, 600'000'000))},
  };
  // In the fallback row the sorted gaps are 10, 20 and 20 minutes, all too small. The last note as
  // given, 12:10, plus 30 minutes is 12:40 and still before 12:50. In sorted order the last note
  // would be 12:30, giving 13:00, past the end. In the whole-seconds row, 29:59.9 counts as 1799
  // seconds, short of the 1800 needed.
  for (const SlotCase &c : cases) {
    EXPECT_EQ(text(find_best_slot(c.start, c.end, c.existing)), c.expected) << c.name;
  }
  // The tables ran with offset 0; these two checks show that it is added both to a gap's middle
  // (19:00 to 19:05) and to the fallback (12:40 to 12:45).
  pin_odd_offset(5);
  EXPECT_EQ(text(find_best_slot(june(10, 17, 0), june(10, 21, 0), {})), text(june(10, 19, 5)));
  EXPECT_EQ(text(find_best_slot(june(10, 12, 0), june(10, 12, 50),
                                std::vector{june(10, 12, 30), june(10, 12, 10)})),
            text(june(10, 12, 45)));
}

// ---- explicit time ----

TEST_F(Scheduling, ExplicitAtWinsAndKeepsItsOffset) {
  const Instant now = june(10, 14, 0);
  // A note ten minutes ahead would push the default choice away from now. It is here to show that
  // an explicit time ignores the queue.
  const std::vector<Instant> queue = {june(10, 14, 10)};
  struct Case {
    const char *at;
    std::optional<std::string_view> when;
    std::string expected;
  };
  // A given time is final: the hint is not even validated, so "bogus" beside it raises no error.
  // An empty string still counts as given and fails, instead of letting "now" take over. Text with
  // an offset keeps it and may have a fraction; text without one is local time, with or without
  // seconds, and is rejected if it has a fraction.
  const std::vector<Case> cases = {
      {"2026-04-06T09:00:00+05:00", std::nullopt, "2026-04-06T09:00:00+05:00"},
      {"2026-04-06T09:00:00Z", std::nullopt, "2026-04-06T09:00:00+00:00"},
      {"2026-04-06t09:00:00.250-03:00", "evening", "2026-04-06T09:00:00.250-03:00"},
      {"2026-04-06T09:00", std::nullopt, text(at_local(2026, 4, 6, 9, 0))},
      {"2026-04-06T09:00:00", "bogus", text(at_local(2026, 4, 6, 9, 0))},
      {"2020-01-01T00:00:00", std::nullopt, text(at_local(2020, 1, 1, 0, 0))},  // the past is accepted
      {"2026-04-06 09:00", std::nullopt, "error: Invalid date: \"2026-04-06 09:00\""},
      {"2026-04-06T09:00:00.5", std::nullopt, "error: Invalid date: \"2026-04-06T09:00:00.5\""},
      {"", "now", "error: Invalid date: \"\""},
      {"tomorrow at 9", "morning", "error: Invalid date: \"tomorrow at 9\""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(text(resolve_schedule_time_with_existing(c.at, c.when, now, queue)), c.expected) << c.at;
  }
}

// ---- hints ----

struct HintCase {
  // The default-choice test reuses this struct and passes no hint; there the field is only a label
  // for the failure message.
  const char *when;
  Instant now;
  std::vector<Instant> existing;
  std::string expected;
};

TEST_F(Scheduling, HintsPickTheirWindow) {
  const std::string no_slot = "error: " + std::string(NO_SLOT_ERROR);
  // Each hint stands for a window whose start is moved up to now if it has begun, and the slot
  // finder picks within it. Evening is 17:00 to 21:00, so its middle is 19:00. A window that has
  // ended, including one ending exactly now, gives way to 08:00 to 21:00 on the next day, whose
  // middle is 14:30. A crowded window that is still open does not roll over; it returns the error.
  // "now" skips the finder and adds 3 minutes, whatever notes are near.
  const std::vector<HintCase> cases = {
      {"morning", june(10, 6, 0), {}, text(june(10, 9, 30))},
      {"morning", june(10, 10, 0), {}, text(june(10, 10, 30))},  // clamped to now
      {"MORNING", june(10, 10, 0), {}, text(june(10, 10, 30))},
      {"Morning", june(10, 10, 0), {}, text(june(10, 10, 30))},
      {"morning", june(10, 11, 30), {}, text(june(11, 14, 30))},  // over: the whole next day
      {"lunch", june(10, 9, 0), {}, text(june(10, 12, 15))},
      {"LunchTime", june(10, 9, 0), {}, text(june(10, 12, 15))},
      {"afternoon", june(10, 9, 0), {}, text(june(10, 15, 0))},
      {"evening", june(10, 12, 0), {}, text(june(10, 19, 0))},
      {"evening", june(10, 12, 0), {june(10, 19, 0), june(10, 18, 0)}, text(june(10, 20, 0))},
      {"evening", june(10, 16, 0), {june(10, 17, 20), june(10, 17, 0)}, text(june(10, 19, 10))},
      {"evening", june(10, 20, 50), {june(10, 20, 55)}, no_slot},
      {"evening", june(10, 20, 50), {june(10, 9, 0)}, text(june(10, 20, 53))},
      {"evening", june(10, 20, 59), {june(11, 9, 0)}, text(june(10, 21, 2))},
      {"evening", june(10, 21, 0), {}, text(june(11, 14, 30))},
      {"tonight", june(10, 12, 0), {}, text(june(10, 21, 0))},
      {"tonight", june(10, 23, 30), {}, text(june(11, 14, 30))},
      {"late", june(10, 12, 0), {}, text(june(10, 22, 29))},
      {"NIGHT", june(10, 22, 0), {}, text(june(10, 22, 59))},
      {"tomorrow", june(10, 9, 0), {}, text(june(11, 14, 30))},
      {"tomorrow", june(10, 23, 59), {june(11, 16, 0), june(11, 10, 0)}, text(june(11, 13, 0))},
      {"now", june(10, 14, 0, 17, 250'000'000), {june(10, 14, 1)}, text(june(10, 14, 3, 17, 250'000'000))},
      {"NOW", june(10, 23, 58), {}, text(june(11, 0, 1))},
      // Weekdays: today's and tomorrow's name both mean tomorrow; otherwise the next such day.
      {"friday", june(11, 10, 0), {}, text(june(12, 14, 30))},     // Thursday
      {"friday", june(12, 10, 0), {}, text(june(13, 14, 30))},     // Friday
      {"friday", june(13, 10, 0), {}, text(june(19, 14, 30))},     // Saturday
      {"wednesday", june(10, 10, 0), {}, text(june(11, 14, 30))},  // Wednesday
      {"Thursday", june(10, 10, 0), {}, text(june(11, 14, 30))},   // Wednesday
      {"sunday", june(15, 10, 0), {}, text(june(21, 14, 30))},     // Monday
      {"monday", june(14, 23, 30), {}, text(june(15, 14, 30))},    // Sunday
      {"friday", june(11, 10, 0), {june(12, 14, 0)}, text(june(12, 17, 30))},
  };
  // The day window also shows the gap choice: for tomorrow with notes at 10:00 and 16:00 the gaps
  // are 2, 6 and 5 hours, so 13:00 wins. For Friday with a note at 14:00 the 7 hours after it beat
  // the 6 before, giving 17:30.
  for (const HintCase &c : cases) {
    EXPECT_EQ(text(resolve_schedule_time_with_existing(std::nullopt, c.when, c.now, c.existing)), c.expected)
        << c.when << " at " << text(c.now);
  }
}

TEST_F(Scheduling, UnknownHintIsQuotedLowerCased) {
  const Instant now = june(10, 10, 0);
  struct Case {
    const char *when;
    std::string quoted;
  };
  // Hints are not trimmed, so a leading space makes "morning" unknown, and an empty hint is an
  // unknown one, not a missing one. Lower-casing can change the byte length: İ grows from two
  // bytes to three, the kelvin sign shrinks from three to one, so it cannot be done in place. The
  // last row ends in a UTF-8 lead byte with nothing after it, which must come back as it is.
  const std::vector<Case> cases = {
      {" morning", " morning"},
      {"", ""},
      {"Next Week", "next week"},
      {"mañana ÀÉÎÕÜ", "mañana àéîõü"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // final sigma at a word's end only
      {"ΠΡΩΙ\u0301", "πρωι\u0301"},
      {"УТРОМ Ёлка", "утром ёлка"},
      {"İSTANBUL", "i\u0307stanbul"},  // full mapping: i and a combining dot
      {"ǄǅǆẞΩK", "ǆǆǆßωk"},            // titlecase digraph, capital sharp s, ohm and kelvin signs
      {"ＡＢＣ ⅧⒶ", "ａｂｃ ⅷⓐ"},
      {"\xff"
       "MORNING\xc3",
       "\xff"
       "morning\xc3"},  // bytes that are not UTF-8 pass through
  };
  for (const Case &c : cases) {
    const auto r = resolve_schedule_time_with_existing(std::nullopt, c.when, now, {});
    // ASSERT, because calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r.has_value()) << c.when;
    EXPECT_EQ(r.error(), "Unknown --when value: \"" + c.quoted + UNKNOWN_TAIL) << c.when;
  }
}

// ---- neither at nor when ----

TEST_F(Scheduling, DefaultPostsSoonUnlessANoteIsClose) {
  const std::string no_slot = "error: " + std::string(NO_SLOT_ERROR);
  // From 08:00 until just before 21:00 the choice is now plus 3 minutes, unless a note lies less
  // than 30 minutes away on either side. Then the finder searches from now to 21:00: with a note
  // at 14:20, the 400 minutes after it halve to 200, giving 17:40. The distance is cut to whole
  // seconds, so 29:59.5 is too close and exactly 30:00 is not. Outside those hours, early morning
  // included, the whole next day is searched.
  const std::vector<HintCase> cases = {
      {"empty queue", june(10, 14, 0), {}, text(june(10, 14, 3))},
      {"note 20 minutes ahead", june(10, 14, 0), {june(10, 14, 20)}, text(june(10, 17, 40))},
      {"note exactly 30 minutes ahead", june(10, 14, 0), {june(10, 14, 30)}, text(june(10, 14, 3))},
      {"note exactly 30 minutes back", june(10, 14, 0), {june(10, 13, 30)}, text(june(10, 14, 3))},
      {"note 29:59.5 back (whole seconds)",
       june(10, 14, 0),
       {june(10, 13, 30, 0, 500'000'000)},
       text(june(10, 17, 30))},
      {"notes far away", june(10, 14, 0), {june(10, 9, 0), june(11, 14, 0)}, text(june(10, 14, 3))},
      {"before 08:00 takes tomorrow", june(10, 6, 0), {}, text(june(11, 14, 30))},
      {"just before 08:00", june(10, 7, 59, 59, 999'999'999), {}, text(june(11, 14, 30))},
      {"08:00 is today", june(10, 8, 0), {}, text(june(10, 8, 3))},
      {"20:59:59 is today", june(10, 20, 59, 59), {}, text(june(10, 21, 2, 59))},
      {"21:00 takes tomorrow", june(10, 21, 0), {}, text(june(11, 14, 30))},
      {"next-day window avoids notes", june(10, 22, 0), {june(11, 12, 0)}, text(june(11, 16, 30))},
      {"crowded late window", june(10, 20, 40), {june(10, 20, 50)}, no_slot},
  };
  for (const HintCase &c : cases) {
    EXPECT_EQ(text(resolve_schedule_time_with_existing(std::nullopt, std::nullopt, c.now, c.existing)),
              c.expected)
        << c.when;
  }
  // The odd offset comes on top of the fixed 3 minutes: 14:00 plus 3 plus 7 is 14:10.
  pin_odd_offset(7);
  EXPECT_EQ(text(resolve_schedule_time_with_existing(std::nullopt, std::nullopt, june(10, 14, 0), {})),
            text(june(10, 14, 10)));
}

TEST(ParseExistingTime, OffsetOrUniqueLocalSecondsOnly) {
  EXPECT_EQ(text(*parse_existing_time("2026-04-06T09:00:00+02:00")), "2026-04-06T09:00:00+02:00");
  EXPECT_EQ(text(*parse_existing_time("2026-06-10T09:00:00")), text(june(10, 9, 0)));
  // Stricter than an explicit time, which may leave out the seconds. Unreadable text yields an
  // empty optional rather than an error.
  EXPECT_FALSE(parse_existing_time("2026-06-10T09:00").has_value());
  EXPECT_FALSE(parse_existing_time("2026-06-10T09:00:00.5").has_value());
  EXPECT_FALSE(parse_existing_time("soon").has_value());
}

// ---- clock changes of the active zone ----

struct ZoneCase {
  const char *zone;
  const char *name;
  // Deferred, so that a row's calls run only when its zone is active. Evaluated while building the
  // table, at_local could meet skipped or repeated times of some other zone and report failures.
  std::function<std::string()> actual;
  // A literal text with the offset spelled out, not built with resolve_local, so these rows check
  // the zone arithmetic independently.
  std::string expected;
};

TEST_F(Scheduling, ClockChangesOfTheActiveZone) {
  const auto resolve = [](std::optional<std::string_view> at, std::optional<std::string_view> when,
                          const Instant &now, std::vector<Instant> existing = {}) {
    return text(resolve_schedule_time_with_existing(at, when, now, existing));
  };
  const auto slot = [](const Instant &start, const Instant &end) {
    return text(find_best_slot(start, end, {}));
  };
  // The offset is compared on its own as well as the instant. If either differs, the actual time
  // is returned instead of "t", so a failure shows where set_time ended up.
  const auto unchanged = [](const Instant &t, int h, int m) {
    return set_time(t, h, m) == t && set_time(t, h, m).offset == t.offset ? "t" : text(set_time(t, h, m));
  };

  // The rows capture the three helpers above by reference, so they must not be used after this
  // test body ends. Window middles follow elapsed time: in Berlin, midnight to 06:00 is 5 hours in
  // spring, and 2.5 hours after midnight the clock shows 03:30; in autumn it is 7 hours, and 3.5
  // hours after midnight it shows 02:30 again. The next day must come from the calendar, not from
  // adding 24 hours: from 23:30 on 28 March that would reach 00:30 on the 30th, and from 00:30 on
  // 25 October only 23:30 the same day.
  const std::vector<ZoneCase> cases = {
      // Europe/Berlin: 2026-03-29 02:00 -> 03:00, 2026-10-25 03:00 -> 02:00.
      {"Europe/Berlin", "set_time into the gap falls back to t",
       [&] { return unchanged(at_local(2026, 3, 29, 12, 0), 2, 30); }, "t"},
      {"Europe/Berlin", "set_time into the overlap falls back to t",
       [&] { return unchanged(at_local(2026, 10, 25, 12, 0), 2, 30); }, "t"},
      {"Europe/Berlin", "set_time on the change day",
       [&] { return text(set_time(at_local(2026, 3, 29, 1, 0), 8, 0)); }, "2026-03-29T08:00:00+02:00"},
      {"Europe/Berlin", "skipped at is read as UTC",
       [&] { return resolve("2026-03-29T02:30:00", {}, june(10, 9, 0)); }, "2026-03-29T04:30:00+02:00"},
      {"Europe/Berlin", "repeated at is read as UTC",
       [&] { return resolve("2026-10-25T02:30", {}, june(10, 9, 0)); }, "2026-10-25T03:30:00+01:00"},
      {"Europe/Berlin", "window over spring-forward measures real time",
       [&] { return slot(at_local(2026, 3, 29, 0, 0), at_local(2026, 3, 29, 6, 0)); },
       "2026-03-29T03:30:00+02:00"},
      {"Europe/Berlin", "window over fall-back measures real time",
       [&] { return slot(at_local(2026, 10, 25, 0, 0), at_local(2026, 10, 25, 6, 0)); },
       "2026-10-25T02:30:00+01:00"},
      {"Europe/Berlin", "now across the change takes the new offset",
       [&] { return resolve({}, "now", at_local(2026, 3, 29, 1, 58)); }, "2026-03-29T03:01:00+02:00"},
      {"Europe/Berlin", "tomorrow asked late before a 23-hour day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 3, 28, 23, 30)); }, "2026-03-29T14:30:00+02:00"},
      {"Europe/Berlin", "tomorrow asked early on a 25-hour day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 10, 25, 0, 30)); }, "2026-10-26T14:30:00+01:00"},
      {"Europe/Berlin", "default early on a 25-hour day takes the next day",
       [&] { return resolve({}, {}, at_local(2026, 10, 25, 0, 30)); }, "2026-10-26T14:30:00+01:00"},
      {"Europe/Berlin", "weekday asked late before a 23-hour day",
       [&] { return resolve({}, "sunday", at_local(2026, 3, 28, 23, 30)); }, "2026-03-29T14:30:00+02:00"},
      {"Europe/Berlin", "existing time in the gap is left out",
       [&] { return parse_existing_time("2026-03-29T02:30:00") ? "read" : "left out"; }, "left out"},
      {"Europe/Berlin", "existing time in the overlap is left out",
       [&] { return parse_existing_time("2026-10-25T02:30:00") ? "read" : "left out"; }, "left out"},
      {"Europe/Berlin", "publish test reads the same text as UTC",
       [&] {
         // Exactly at the limit: 02:30 UTC plus 5 minutes. The scheduler turns the same skipped
         // text into 04:30+02:00, which is also 02:30 UTC, so scheduling and publishing agree on
         // the moment.
         return is_past_trigger_time_at("2026-03-29T02:30:00", utc(2026, 3, 29, 2, 35), 5) ? "past" : "not";
       },
       "past"},

      // America/New_York: 2026-03-08 02:00 -> 03:00, 2026-11-01 02:00 -> 01:00.
      {"America/New_York", "set_time into the gap falls back to t",
       [&] { return unchanged(at_local(2026, 3, 8, 12, 0), 2, 30); }, "t"},
      {"America/New_York", "set_time into the overlap falls back to t",
       [&] { return unchanged(at_local(2026, 11, 1, 12, 0), 1, 30); }, "t"},
      {"America/New_York", "skipped at is read as UTC",
       [&] { return resolve("2026-03-08T02:30:00", {}, june(10, 9, 0)); }, "2026-03-07T21:30:00-05:00"},
      {"America/New_York", "repeated at is read as UTC",
       [&] { return resolve("2026-11-01T01:30", {}, june(10, 9, 0)); }, "2026-10-31T21:30:00-04:00"},
      {"America/New_York", "window over spring-forward measures real time",
       [&] { return slot(at_local(2026, 3, 8, 0, 0), at_local(2026, 3, 8, 6, 0)); },
       "2026-03-08T03:30:00-04:00"},
      {"America/New_York", "window over fall-back measures real time",
       [&] { return slot(at_local(2026, 11, 1, 0, 0), at_local(2026, 11, 1, 6, 0)); },
       "2026-11-01T02:30:00-05:00"},
      {"America/New_York", "tomorrow asked late before a 23-hour day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 3, 7, 23, 30)); }, "2026-03-08T14:30:00-04:00"},
      {"America/New_York", "tomorrow asked early on a 25-hour day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 11, 1, 0, 30)); }, "2026-11-02T14:30:00-05:00"},
      {"America/New_York", "default late before a 23-hour day",
       [&] { return resolve({}, {}, at_local(2026, 3, 7, 23, 30), {at_local(2026, 3, 8, 12, 0)}); },
       "2026-03-08T16:30:00-04:00"},

      // Australia/Lord_Howe: half-hour changes, 2026-04-05 02:00 -> 01:30, 2026-10-04 02:00 -> 02:30.
      {"Australia/Lord_Howe", "skipped at is read as UTC",
       [&] { return resolve("2026-10-04T02:15:00", {}, june(10, 9, 0)); }, "2026-10-04T13:15:00+11:00"},
      {"Australia/Lord_Howe", "repeated at is read as UTC",
       [&] { return resolve("2026-04-05T01:45", {}, june(10, 9, 0)); }, "2026-04-05T12:15:00+10:30"},
      {"Australia/Lord_Howe", "set_time into the gap falls back to t",
       [&] { return unchanged(at_local(2026, 10, 4, 12, 0), 2, 0); }, "t"},
      {"Australia/Lord_Howe", "window over the half-hour spring-forward",
       [&] { return slot(at_local(2026, 10, 4, 0, 0), at_local(2026, 10, 4, 6, 0)); },
       "2026-10-04T03:15:00+11:00"},
      {"Australia/Lord_Howe", "window over the half-hour fall-back",
       [&] { return slot(at_local(2026, 4, 5, 0, 0), at_local(2026, 4, 5, 6, 0)); },
       "2026-04-05T02:45:00+10:30"},
      {"Australia/Lord_Howe", "tomorrow asked late before the short day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 10, 3, 23, 45)); }, "2026-10-04T14:30:00+11:00"},
      {"Australia/Lord_Howe", "tomorrow asked early on the long day",
       [&] { return resolve({}, "tomorrow", at_local(2026, 4, 5, 0, 15)); }, "2026-04-06T14:30:00+10:30"},

      // Zones without clock changes keep their offset all year.
      {"Asia/Kolkata", "at without offset",
       [&] { return resolve("2026-03-29T02:30:00", {}, june(10, 9, 0)); }, "2026-03-29T02:30:00+05:30"},
      {"UTC", "at without offset", [&] { return resolve("2026-03-29T02:30:00", {}, june(10, 9, 0)); },
       "2026-03-29T02:30:00+00:00"},
  };
  int ran = 0;
  for (const ZoneCase &c : cases) {
    // The UTC zone may report itself as Etc/UTC, so both names select its row. The string_view is
    // needed there because comparing two C strings with == would compare addresses.
    if (zone_name() != c.zone && !(std::string_view(c.zone) == "UTC" && zone_name() == "Etc/UTC")) continue;
    ++ran;
    EXPECT_EQ(c.actual(), c.expected) << c.name;
  }
  // A zone without rows shows up as skipped instead of as a pass that checked nothing.
  if (ran == 0) GTEST_SKIP() << "no clock-change cases for " << zone_name();
}

}  // namespace
}  // namespace quenlark_core::scheduling

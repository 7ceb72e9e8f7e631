// The command that tells the pages when a time text is and what the machine's clock reads then. Runs once per
// zone (TZ set by ctest): the hand-written tables hold for the zones they name; the agreement with the tool
// server's writing and the scheduler's trigger holds in every zone, POSIX forms such as EST5 included.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_list.hpp"
#include "commands/table.hpp"
#include "quenlark_core/time.hpp"
#include "scheduler/rules.hpp"
#include "testing/rig.hpp"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

struct Expected {
  std::string text;
  std::string at;   // the instant as RFC 3339, or empty for null
  long offset = 0;  // seconds east of UTC
};

class LocalTimes : public ::testing::Test {
 protected:
  commands::Answer call(const json &args) {
    std::optional<commands::Answer> answer;
    table.dispatch(rig_.app, "local_times", args, [&](commands::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // One call for all the texts, as a page makes it.
  void expect_answers(const std::vector<Expected> &cases) {
    std::vector<std::string> texts;
    for (const Expected &c : cases) texts.push_back(c.text);
    const auto answer = call({{"times", texts}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_array());
    ASSERT_EQ(answer->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Expected &c = cases[i];
      const auto &got = (*answer)[i];
      if (c.at.empty()) {
        EXPECT_TRUE(got.is_null()) << c.text << ": " << got.dump();
        continue;
      }
      const auto at = quenlark_core::parse_rfc3339(c.at).value().utc;
      const nlohmann::ordered_json expected = {
          {"at", std::chrono::floor<milliseconds>(at).time_since_epoch().count()}, {"offset", c.offset}};
      EXPECT_EQ(got, expected) << c.text;
    }
  }

  rig::Rig rig_;
  commands::CommandTable table = commands::build_command_table();
};

std::string zone_name() {
  const char *zone = std::getenv("TZ");
  return zone == nullptr ? std::string() : std::string(zone);
}

TEST_F(LocalTimes, EachTextInOneCallAsItsZoneReadsIt) {
  constexpr long mst = -7L * 3600, mdt = -6L * 3600;
  // Both Mountain zones: the same answers, whether or not a page's engine knows the zone.
  const std::vector<Expected> mountain = {
      {"2031-12-02T14:00:00Z", "2031-12-02T14:00:00Z", mst},
      {"2031-12-02T08:30:00", "2031-12-02T15:30:00Z", mst},
      {"2031-12-02T09:00:00-07:00", "2031-12-02T16:00:00Z", mst},
      {"2031-07-01T12:00", "2031-07-01T18:00:00Z", mdt},
      {"2031-07-01T12:00:00+02:00", "2031-07-01T10:00:00Z", mdt},
      {"2031-03-09T02:30:00", "", 0},  // skipped by the spring change
      {"2031-11-02T01:30", "", 0},     // read twice after the autumn change
  };
  const std::map<std::string, std::vector<Expected>> zones = {
      {"America/Ciudad_Juarez", mountain},
      {"America/Denver", mountain},
      {"UTC",
       {{"2031-12-02T08:30:00", "2031-12-02T08:30:00Z", 0},
        {"2031-12-02T09:00:00-07:00", "2031-12-02T16:00:00Z", 0}}},
      {"Africa/Johannesburg",
       {{"2026-04-06T09:00", "2026-04-06T07:00:00Z", 7200},
        {"2026-04-06T09:00:00-05:00", "2026-04-06T14:00:00Z", 7200}}},
      {"Europe/Berlin",
       {{"2031-12-02T14:00:00Z", "2031-12-02T14:00:00Z", 3600},
        {"2026-04-06T09:00", "2026-04-06T07:00:00Z", 7200},
        {"2026-03-29T01:59:59Z", "2026-03-29T01:59:59Z", 7200},
        {"2026-03-29T00:59:59Z", "2026-03-29T00:59:59Z", 3600},
        {"2026-03-29T02:30:00", "", 0},
        {"2026-10-25T02:30", "", 0}}},
      {"America/New_York",
       {{"2026-04-06T09:00", "2026-04-06T13:00:00Z", -4L * 3600},
        {"2026-11-01T06:00:00Z", "2026-11-01T06:00:00Z", -5L * 3600},
        {"2026-11-01T01:30:00", "", 0}}},
      {"Australia/Lord_Howe",
       {{"2026-04-06T09:00", "2026-04-05T22:30:00Z", 37800},
        {"2026-01-15T00:00:00Z", "2026-01-15T00:00:00Z", 39600},
        {"2026-10-04T02:15", "", 0}}},
  };
  const auto zone = zones.find(zone_name());
  if (zone == zones.end()) GTEST_SKIP() << "no table for " << zone_name();
  expect_answers(zone->second);
}

// A time the tool server writes (the machine's offset at its instant) reads back as the wall clock written
// in it; an offset-less time reads as the instant the scheduler hands Substack, at the clock written in it.
// This is what keeps a page's times on the program's zone wherever its engine's zone data falls short.
TEST_F(LocalTimes, AgreeWithTheToolServerAndTheScheduler) {
  const auto instant = [](const char *text) { return quenlark_core::parse_rfc3339(text).value().utc; };
  std::vector<std::string> texts;
  std::vector<quenlark_core::SysNanos> instants;
  std::vector<std::string> readings;
  for (const char *at : {"2031-12-02T14:00:00Z", "2031-07-01T03:15:00Z", "2026-03-29T01:30:00Z",
                         "2026-10-25T00:30:00.250Z", "1969-12-31T23:59:59Z"}) {
    const std::string written = quenlark_core::format_rfc3339(quenlark_core::to_local(instant(at)));
    texts.push_back(written);
    instants.push_back(instant(at));
    readings.push_back(written.substr(0, 19));
  }
  for (const char *offset_less : {"2031-12-02T08:30:00", "2031-07-01T23:45", "2026-01-01T00:00:00"}) {
    const auto trigger = scheduler::to_utc_trigger_at(offset_less);
    ASSERT_TRUE(trigger) << trigger.error();
    texts.push_back(offset_less);
    instants.push_back(instant(trigger->c_str()));
    readings.push_back(std::string(offset_less).size() == 16 ? std::string(offset_less) + ":00"
                                                             : offset_less);
  }
  const auto answer = call({{"times", texts}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto &got = (*answer)[i];
    ASSERT_TRUE(got.is_object()) << got.dump();
    const auto at = got.at("at").get<std::int64_t>();
    EXPECT_EQ(at, std::chrono::floor<milliseconds>(instants[i]).time_since_epoch().count());
    // The reading at + offset, written as the texts are, to the second.
    const quenlark_core::SysNanos reading{milliseconds{at} +
                                          std::chrono::seconds{got.at("offset").get<long>()}};
    EXPECT_EQ(quenlark_core::format_rfc3339({reading, {}}).substr(0, 19), readings[i]);
  }
}

TEST_F(LocalTimes, UnreadableTextsAreNullMillisecondsAreFloored) {
  const auto answer =
      call({{"times",
             {"tomorrow", "", "2026-04-06", "2026-04-06T09:00:00.5", "2026-02-30T09:00",
              "2026-04-06T09:00:00+0200", "2026-04-06T09:00:00.123999Z", "1969-12-31T23:59:59.9999Z"}}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE((*answer)[i].is_null()) << i << ": " << (*answer)[i].dump();
  EXPECT_EQ((*answer)[6].at("at"), 1775466000123);
  EXPECT_EQ((*answer)[7].at("at"), -1);
  EXPECT_EQ(call({{"times", json::array()}}).value(), nlohmann::ordered_json::array());
}

TEST_F(LocalTimes, ArgumentErrorsNameTheKey) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "command `local_times`: missing required key `times`"},
      {{{"times", "2031-12-02T08:30:00"}},
       "command `local_times`: invalid value for key `times`: expected a list of strings, found string"},
      {{{"times", {"2031-12-02T08:30:00", 7}}},
       "command `local_times`: invalid value for key `times`: expected a list of strings, found number at 1"},
      {{{"times", nullptr}},
       "command `local_times`: invalid value for key `times`: expected a list of strings, "
       "found null"},
  };
  for (const auto &[args, error] : cases) {
    const auto answer = call(args);
    ASSERT_FALSE(answer) << args.dump();
    EXPECT_EQ(answer.error(), error) << args.dump();
  }
}

}  // namespace

/*
 * Checks two text helpers of the scheduler on fixed inputs. The first joins the leading words of a
 * note with single spaces, up to a given number of words; the second shortens a notification body
 * by bytes without splitting a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/rules.hpp"

namespace {

using scheduler::note_preview;
using scheduler::notification_body;

TEST(NotePreview, SplitsAtRunsOfUnicodeWhiteSpace) {
  const std::string text = "  Hello \t\n world\r\n\n and   more\t";
  EXPECT_EQ(note_preview(text, 6), "Hello world and more");
  EXPECT_EQ(note_preview(text, 2), "Hello world");
  EXPECT_EQ(note_preview(text, 0), "");
  EXPECT_EQ(note_preview("", 6), "");
  EXPECT_EQ(note_preview(" \t\r\n\u3000", 6), "");
  // No-break, ideographic, em and narrow no-break spaces split; a zero-width space does not.
  EXPECT_EQ(note_preview("a\u00a0b\u3000c\u2003d\u202fe\u200bf", 6), "a b c d e\u200bf");
  EXPECT_EQ(note_preview("Grüße\u2028aus Köln — heute", 3), "Grüße aus Köln");
}

TEST(NotificationBody, CutsAtACharacterBoundary) {
  struct Case {
    const char *name;
    std::string body;
    std::string expected;
  };
  const std::string a96(96, 'a');
  // Bodies of up to 100 bytes pass whole; longer ones keep at most 97 bytes and get three dots.
  // With é on bytes 97 and 98 the cut would fall inside it, so 96 bytes stay and the result is 99
  // bytes long.
  const std::vector<Case> cases = {
      {"100 bytes stay whole", std::string(100, 'a'), std::string(100, 'a')},
      {"100 bytes ending in a two-byte character stay whole", std::string(98, 'a') + "é",
       std::string(98, 'a') + "é"},
      {"101 bytes keep 97", std::string(101, 'b'), std::string(97, 'b') + "..."},
      {"two-byte character on bytes 97 and 98", a96 + "é" + std::string(10, 'x'), a96 + "..."},
      {"three-byte character on bytes 96 to 98", std::string(95, 'a') + "—" + std::string(10, 'x'),
       std::string(95, 'a') + "..."},
      {"four-byte character on bytes 97 to 100", a96 + "😀" + "x", a96 + "..."},
      {"character ending on byte 97 stays", std::string(95, 'a') + "é" + std::string(10, 'x'),
       std::string(95, 'a') + "é..."},
  };
  for (const Case &c : cases) {
    const std::string got = notification_body(c.body);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), 100u) << c.name;
  }
}

}  // namespace

// The quick front-matter reader against the reader over libyaml: on every input below the quick one either
// gives up or gives exactly what libyaml gives, and it does take the forms the writer produces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../src/yaml_frontmatter.hpp"
#include "quenlark_core/note.hpp"

namespace quenlark_core {
namespace {

namespace yf = yaml_frontmatter;

// The four required keys with neutral values, after the lines under test.
std::string with_required(const std::string &lines) {
  // The leading line feed stands for the rest of the opening marker's line. It also puts a line
  // feed before the first key, so the search below finds keys at the start of a line only.
  std::string text = "\n" + lines;
  for (const char *line : {"id: a\n", "scheduledAt: b\n", "status: pending\n", "createdAt: c\n"}) {
    // The key keeps its colon, so a longer key that starts with the same letters does not count as
    // present.
    const std::string key = std::string(line).substr(0, std::string(line).find(':') + 1);
    // A default is added only where the caller gave no such key. For "id: 00012345\n" the id stays
    // and the other three follow. Since they come last, an input ending in a blank line or an open
    // quote has further keys after it.
    if (text.find("\n" + key) == std::string::npos) text += line;
  }
  return text;
}

// One front-matter text and the expected choice of the quick reader. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct Case {
  const char *name;
  std::string yaml;
  bool quick;  // whether the quick reader should take it
};

// A false flag means only that the quick reader hands the text over, not that the YAML is wrong: a
// double-quoted value or a literal block is good YAML. Many cases come in pairs on either side of
// a rule, such as a:b:c, which is taken, and "Failed: reason", which is not because a blank
// follows the colon.
std::vector<Case> cases() {
  // Some literals are split after a hex escape because the b that follows is itself a hex digit
  // and would be read as part of the escape. Among the numbers, -9223372036854775808 is the
  // smallest 64-bit value and is taken, while 9223372036854775808 is one past the largest and is
  // not.
  return {
      // What the writer produces.
      {"written_scheduled",
       "\nid: 4f0c9a1e\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: scheduled\nmedia:\n- "
       "images/chart.png\n"
       "createdAt: 2024-11-04T20:41:12.512904+00:00\nsubstackId: 812\ncontentHash: 9f2b7c1e0a4d5e66\n",
       true},
      {"written_pending",
       "\nid: '12345678'\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\nmedia: []\n"
       "createdAt: 2024-11-04T20:41:12+00:00\n",
       true},
      // Numbers and null-like words: texts stay texts, optional fields read as absent.
      {"digit_id", with_required("id: 00012345\n"), true},
      {"float_and_bool_texts", with_required("id: 1.5e3\nscheduledAt: true\ncreatedAt: .inf\n"), true},
      {"null_words_absent", with_required("postedAt: ~\nerror: null\ncontentHash: NULL\nsubstackId: Null\n"),
       true},
      {"empty_values_absent", with_required("postedAt:\nerror: \nsubstackId:\ncontentHash:   \n"), true},
      {"quoted_null_is_text", with_required("postedAt: 'null'\nerror: '~'\ncontentHash: ''\n"), true},
      {"empty_required_text", with_required("id:\nscheduledAt: ''\n"), true},
      {"null_word_required_text", with_required("id: ~\ncreatedAt: NULL\n"), true},
      {"substack_ids", with_required("substackId: -0x7fffffffffffffff\n"), true},
      {"substack_id_min", with_required("substackId: -9223372036854775808\n"), true},
      {"substack_id_radix", with_required("substackId: 0o17\n"), true},
      {"substack_id_plus", with_required("substackId: +42\n"), true},
      {"substack_id_too_big", with_required("substackId: 9223372036854775808\n"), false},
      {"substack_id_quoted", with_required("substackId: '812'\n"), false},
      {"substack_id_fraction", with_required("substackId: 1.5\n"), false},
      {"substack_id_underscore", with_required("substackId: 1_000\n"), false},
      // ": " and '#' inside values.
      {"colon_without_blank", with_required("error: a:b:c\n"), true},
      {"colon_blank_in_value", with_required("error: Failed: reason\n"), false},
      {"colon_at_end", with_required("error: reason:\n"), false},
      {"quoted_colon_blank", with_required("error: 'Failed: reason'\n"), true},
      {"hash_without_blank", with_required("error: a#b\n"), true},
      {"hash_after_blank", with_required("error: a #b\n"), false},
      {"hash_at_start", with_required("error: #b\n"), false},
      {"quoted_hash", with_required("error: 'a #b'\n"), true},
      // Quotes.
      {"doubled_quote", with_required("error: 'it''s ''done'''\n"), true},
      {"quote_inside_plain", with_required("error: it's \"done\"\n"), true},
      {"double_quoted", with_required("error: \"a\\tb\"\n"), false},
      {"unclosed_quote", with_required("error: 'abc\n"), false},
      {"text_after_quote", with_required("error: 'a' b\n"), false},
      {"comment_after_quote", with_required("error: 'a' # c\n"), false},
      {"multi_line_quote", with_required("error: 'a\n  b'\n"), false},
      // Blanks.
      {"trailing_blanks", with_required("error: some text   \nid: x  \n"), true},
      {"blanks_inside", with_required("error: a   b\n"), true},
      {"blanks_before_value", with_required("error:     a\n"), true},
      {"trailing_blanks_after_quote", with_required("error: 'a '  \n"), true},
      {"tab_in_value", with_required("error: a\tb\n"), false},
      {"tab_after_colon", with_required("error:\ta\n"), false},
      {"carriage_returns", "\r\nid: a\r\nscheduledAt: b\r\nstatus: pending\r\ncreatedAt: c\r\n", false},
      {"blank_line", with_required("error: a\n\n"), false},
      {"indented_key", with_required(" error: a\n"), false},
      {"continuation_line", with_required("error: a\n  b\n"), false},
      {"first_line_not_empty", "x\nid: a\nscheduledAt: b\nstatus: pending\ncreatedAt: c\n", false},
      // Unicode.
      {"unicode_text", with_required("error: Grüße — 日本語 🎉\nid: ünïcode\n"), true},
      {"unicode_quoted", with_required("error: 'Grüße: 🎉'\n"), true},
      {"no_break_space_kept", with_required("error: a\u00a0\n"), true},
      {"line_separator", with_required("error: a\u2028b\n"), false},
      {"next_line", with_required("error: a\u0085b\n"), false},
      {"byte_order_mark", with_required("error: a\ufeffb\n"), false},
      {"c1_control",
       with_required("error: a\xc2\x80"
                     "b\n"),
       false},
      {"invalid_utf8",
       with_required("error: a\xff"
                     "b\n"),
       false},
      {"overlong_utf8",
       with_required("error: a\xc0\xaf"
                     "b\n"),
       false},
      {"truncated_utf8", with_required("error: a\xe2\x82\n"), false},
      {"control_char",
       with_required("error: a\x01"
                     "b\n"),
       false},
      // Keys in odd order, twice, unknown or missing.
      {"odd_order", "\ncontentHash: x\nstatus: cancelling\ncreatedAt: c\nmedia: []\nid: a\nscheduledAt: b\n",
       true},
      {"duplicate_key", with_required("error: a\nerror: b\n"), false},
      {"unknown_key", with_required("tags: x\n"), false},
      {"missing_key", "\nid: a\nscheduledAt: b\nstatus: pending\n", false},
      {"empty_front_matter", "\n", false},
      {"quoted_key", with_required("'error': a\n"), false},
      {"blank_before_colon", with_required("error : a\n"), false},
      {"no_blank_after_colon", with_required("error:a\n"), false},
      // Status.
      {"status_capital", "\nid: a\nscheduledAt: b\nstatus: Pending\ncreatedAt: c\n", false},
      {"status_quoted", "\nid: a\nscheduledAt: b\nstatus: 'posted'\ncreatedAt: c\n", true},
      {"status_empty", "\nid: a\nscheduledAt: b\nstatus:\ncreatedAt: c\n", false},
      // Media.
      {"media_items", with_required("media:\n- a.png\n-   'b c.png'\n- ~\n- null\n- 'x'\n"), true},
      {"media_empty_value", with_required("media:\n"), true},
      {"media_blank_flow", with_required("media:    []\n"), true},
      {"media_flow_items", with_required("media: [a, b]\n"), false},
      {"media_null", with_required("media: ~\n"), false},
      {"media_scalar", with_required("media: a.png\n"), false},
      {"media_indented_items", with_required("media:\n  - a.png\n"), false},
      {"media_empty_item", with_required("media:\n-\n"), false},
      {"media_nested", with_required("media:\n- - a\n"), false},
      {"media_item_mapping", with_required("media:\n- a: b\n"), false},
      {"item_under_other_key", with_required("error:\n- a\n"), false},
      // Other YAML.
      {"literal_block", with_required("error: |-\n  one\n  two\n"), false},
      {"anchor_alias", with_required("error: &x a\npostedAt: *x\n"), false},
      {"tag", with_required("error: !!str a\n"), false},
      {"comment_line", with_required("# note\n"), false},
      {"flow_mapping", "\n{id: a, scheduledAt: b, status: pending, createdAt: c}\n", false},
      {"document_marker", with_required("...\n"), false},
      {"indicator_starts", with_required("error: %a\n"), false},
      {"dash_value", with_required("error: -\n"), false},
      {"dash_word", with_required("error: -a b\nsubstackId: -5\n"), true},
      {"dash_blank", with_required("error: - a\n"), false},
      {"question_mark", with_required("error: ?a\n"), false},
      {"brackets_inside", with_required("error: a[b]{c},d\n"), true},
      {"document_markers_as_values", with_required("error: ---\npostedAt: ...\n"), true},
      {"no_break_space_is_no_blank", with_required("error: a\u00a0#b c:\u00a0d\n"), true},
      {"no_final_line_feed", "\nid: a\nscheduledAt: b\nstatus: pending\ncreatedAt: c", false},
  };
}

class QuickReader : public ::testing::TestWithParam<Case> {};

// Three readings of the same text are compared: the quick one, the one by libyaml, and the
// combined one that callers use.
TEST_P(QuickReader, AgreesWithLibyamlOrGivesUp) {
  const Case &c = GetParam();
  const auto quick = yf::read_simple(c.yaml);
  const auto full = yf::read_with_libyaml(c.yaml);
  // The flag is checked both ways. A form the quick reader stops taking would still give callers
  // the right answer, so only this line would notice; a form it newly takes needs its row changed
  // as well.
  EXPECT_EQ(quick.has_value(), c.quick) << (full ? "libyaml reads it" : "libyaml: " + full.error());
  if (quick) {
    // Fatal, because the next line dereferences the full result. It also catches a text that the
    // quick reader takes although libyaml refuses it.
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(*quick, *full);
  }
  // What callers get is libyaml's answer in every case, errors word for word.
  const auto combined = yf::read(c.yaml);
  // The two must succeed or fail together before the code below may reach for a value or an error
  // in both.
  ASSERT_EQ(combined.has_value(), full.has_value());
  if (full) {
    EXPECT_EQ(*combined, *full);
  } else {
    EXPECT_EQ(combined.error(), full.error());
  }
}

// The cases are named after their name field instead of their index, so a failure points at its
// row and adding rows does not rename the others.
INSTANTIATE_TEST_SUITE_P(Inputs, QuickReader, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Spells out the expected values, since the comparison above would also pass if both readers made
// the same mistake. The lines leave out scheduledAt, status and createdAt, which with_required
// supplies.
TEST(QuickReaderValues, ReadsTheWriterFormExactly) {
  const auto fm = yf::read_simple(with_required(
      "id: '00012345'\nmedia:\n- images/chart.png\n- 'a b'\nerror: 'it''s: gone'\nsubstackId: -812\n"
      "contentHash: '0012'\npostedAt: ~\n"));
  ASSERT_TRUE(fm.has_value());
  // The quotes are dropped and the leading zeros stay, as the id is text.
  EXPECT_EQ(fm->id, "00012345");
  EXPECT_EQ(fm->media, (std::vector<std::string>{"images/chart.png", "a b"}));
  // A doubled quote inside single quotes stands for one, and the colon with a blank is plain text
  // there.
  EXPECT_EQ(fm->error, "it's: gone");
  EXPECT_EQ(fm->substackId, -812);
  EXPECT_EQ(fm->contentHash, "0012");
  // An unquoted tilde in an optional field reads as absent, not as the text "~".
  EXPECT_EQ(fm->postedAt, std::nullopt);
}

// Goes from write_note back through the quick reader, so a change in how the writer quotes or lays
// out its lines shows up here if the quick reader no longer follows it.
TEST(QuickReaderValues, TakesEveryNoteTheWriterProduces) {
  // Every text without a line break is written plain or single-quoted, which the quick reader takes.
  const std::vector<std::string> texts = {"plain", "00123", "null", "",     "~",        "true",
                                          "1e3",   "a: b",  "a #b", "it's", "'quoted'", "-x",
                                          "- x",   "[x]",   "#x",   "ü €",  "trailing "};
  for (const auto &t : texts) {
    NoteFile note;
    // The same text goes into every text field and twice into the list, so both values after a key
    // and list items are covered. Designated initialisers must follow the order in which the
    // members are declared.
    note.frontmatter = {.id = t,
                        .scheduledAt = t,
                        .status = NoteStatus::failed,
                        .media = {t, t},
                        .createdAt = t,
                        .postedAt = t,
                        .error = t,
                        .substackId = -7,
                        .contentHash = t};
    auto written = write_note(note);
    ASSERT_TRUE(written.has_value());
    // A view into written, which lives until the end of this turn of the loop, so the pieces cut
    // from it stay valid.
    const std::string_view text = *written;
    // The search starts behind the three dashes of the opening marker. The texts hold no line
    // break, so the first line feed followed by dashes is the closing marker.
    const auto close = text.find("\n---", 3);
    // Keeps the line feed after the opening marker and the one before the closing marker, both of
    // which the quick reader insists on. In "---\nid: a\n---" close is 9, so seven characters from
    // position 3 give "\nid: a\n".
    const auto quick = yf::read_simple(text.substr(3, close + 1 - 3));
    ASSERT_TRUE(quick.has_value()) << *written;
    // Compares the whole front matter, so an optional field holding the text "null" must come back
    // as that text and not as absent.
    EXPECT_EQ(*quick, note.frontmatter) << *written;
  }
}

}  // namespace
}  // namespace quenlark_core

/*
 * Pins down how a note file is read, written, hashed and turned into JSON, down to exact bytes and
 * error messages. The parsing tests build a file with note_text, usually around the required keys
 * in kRequired, and compare the result or the error of parse_note. The writing tests start from a
 * NoteFile, compare the text of write_note and often parse it back to an equal note. Tables of
 * named cases drive the parameterized suites, so a new case is one more entry. The locale test
 * changes process-wide state and must restore it before it can fail or skip.
 */
#include "quenlark_core/note.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quenlark_core {
namespace {

constexpr const char *kRequired =
    "id: a1\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\ncreatedAt: c\n";

// The yaml argument must end with a line feed, or the closing hyphens would join its last line and
// no longer count as a delimiter. The blank line and final line feed are the layout that
// write_note produces.
std::string note_text(const std::string &yaml, const std::string &body = "Body") {
  return "---\n" + yaml + "---\n\n" + body + "\n";
}

// Status is left at its default, which the written texts below show to be pending. The optional
// fields stay absent, so a test sets just the field it is about.
NoteFile minimal_note() {
  NoteFile n;
  n.frontmatter.id = "a1";
  n.frontmatter.scheduledAt = "2024-11-05T09:00:00+01:00";
  n.frontmatter.createdAt = "c";
  n.content = "Body";
  n.filePath = "/q/a1.md";
  return n;
}

// ---------------------------------------------------------------------------------------------------------

TEST(NoteStatusTest, TextFormsInDeclaredOrderAndExactMatch) {
  const std::vector<std::string> forms = {"pending", "scheduling", "scheduled", "posting",
                                          "posted",  "failed",     "cancelling"};
  // The index doubles as the enumerator's value, so this loop fails if the enum is reordered
  // without the list. Each form must convert both ways: index 0 gives pending, and pending gives
  // the first enumerator back.
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto status = static_cast<NoteStatus>(i);
    EXPECT_EQ(to_string(status), forms[i]);
    EXPECT_EQ(status_from_string(forms[i]), status);
  }
  // Statuses can be compared by their place in the declaration, so moving an enumerator can change
  // the result of such comparisons as well as the texts.
  EXPECT_LT(NoteStatus::scheduled, NoteStatus::posting);
  for (const char *bad : {"Pending", "PENDING", " pending", "pending ", "", "done"})
    EXPECT_FALSE(status_from_string(bad)) << bad;
  EXPECT_EQ(unknown_status_message("x"),
            "unknown variant `x`, expected one of `pending`, `scheduling`, `scheduled`, `posting`, `posted`, "
            "`failed`, `cancelling`");
}

TEST(NoteStatusTest, FromJsonArgument) {
  EXPECT_EQ(status_from_json(nlohmann::json("cancelling")), NoteStatus::cancelling);
  // A string of the wrong case gets the same message as an unknown status. Other JSON types are
  // named by kind, and the integer and the boolean also show their value; an array holding a valid
  // status is still refused.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json("Posted"), unknown_status_message("Posted")},
      {nlohmann::json(3), "invalid type: integer `3`, expected a string"},
      {nlohmann::json(nullptr), "invalid type: null, expected a string"},
      {nlohmann::json(true), "invalid type: boolean `true`, expected a string"},
      {nlohmann::json::array({"pending"}), "invalid type: sequence, expected a string"},
      {nlohmann::json::object(), "invalid type: map, expected a string"},
  };
  for (const auto &[value, message] : cases) {
    auto result = status_from_json(value);
    ASSERT_FALSE(result) << value.dump();
    EXPECT_EQ(result.error(), message);
  }
}

// ---------------------------------------------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::string text;  // the whole file
  std::string error;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// The whole message is compared, including line and column, so a change in wording or in position
// counting shows up here. On an unexpected success the input is printed instead of an error.
TEST_P(ParseErrorTest, ExactMessage) {
  auto result = parse_note(GetParam().text, "/q/x.md");
  ASSERT_FALSE(result) << "parsed: " << GetParam().text;
  EXPECT_EQ(result.error(), GetParam().error);
}

const std::string kBom = "\xEF\xBB\xBF";
const std::string kStatusList =
    "expected one of `pending`, `scheduling`, `scheduled`, `posting`, `posted`, `failed`, `cancelling`";

// Byte order marks are skipped before the search, so a file of nothing else has no opening
// delimiter. Three hyphens alone do open the front matter and then fail for want of a closing
// line, and hyphens in the middle of a line do not close it. Front matter that is empty or holds
// only comments is found correctly but rejected by the YAML step, hence the other prefix. The
// lambda names each test after its case, so the names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Delimiters, ParseErrorTest,
    testing::Values(ErrorCase{"Empty", "", "Missing frontmatter delimiter"},
                    ErrorCase{"OnlyByteOrderMarks", kBom + kBom, "Missing frontmatter delimiter"},
                    ErrorCase{"TwoHyphens", "--", "Missing frontmatter delimiter"},
                    ErrorCase{"TextBeforeOpening", "x---\n---\n", "Missing frontmatter delimiter"},
                    ErrorCase{"ThreeHyphensOnly", "---", "Missing closing frontmatter delimiter"},
                    ErrorCase{"NoClosingLine", "---\nid: a\n", "Missing closing frontmatter delimiter"},
                    ErrorCase{"ClosingNotAtLineStart", "---\nid: a ---\n",
                              "Missing closing frontmatter delimiter"},
                    ErrorCase{"EmptyFrontMatter", "---\n---\nbody",
                              "YAML parse error: invalid type: empty front matter, expected a mapping"},
                    ErrorCase{"OnlyComments", "---\n# nothing\n---\nbody",
                              "YAML parse error: invalid type: empty front matter, expected a mapping"}),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    FrontMatter, ParseErrorTest,
    testing::Values(
        ErrorCase{"MissingId", note_text("scheduledAt: s\nstatus: pending\ncreatedAt: c\n"),
                  "YAML parse error: missing field `id`"},
        ErrorCase{"FirstMissingInOrder", note_text("id: a\n"),
                  "YAML parse error: missing field `scheduledAt`"},
        ErrorCase{"MissingCreatedAt", note_text("id: a\nscheduledAt: s\nstatus: posted\n"),
                  "YAML parse error: missing field `createdAt`"},
        ErrorCase{"DuplicateKey", note_text(std::string(kRequired) + "status: posted\n"),
                  "YAML parse error: duplicate field `status` at line 6 column 1"},
        ErrorCase{"DuplicateOptionalKey", note_text(std::string(kRequired) + "error: a\nerror: b\n"),
                  "YAML parse error: duplicate field `error` at line 7 column 1"},
        ErrorCase{
            "StatusCase", note_text("id: a\nscheduledAt: s\nstatus: Pending\ncreatedAt: c\n"),
            "YAML parse error: status: unknown variant `Pending`, " + kStatusList + " at line 4 column 9"},
        ErrorCase{"StatusEmpty", note_text("id: a\nscheduledAt: s\nstatus:\ncreatedAt: c\n"),
                  "YAML parse error: status: unknown variant ``, " + kStatusList + " at line 4 column 8"},
        ErrorCase{
            "StatusSequence", note_text("id: a\nscheduledAt: s\nstatus: [pending]\ncreatedAt: c\n"),
            "YAML parse error: status: invalid type: sequence, expected a note status at line 4 column 9"},
        ErrorCase{"MediaTilde", note_text(std::string(kRequired) + "media: ~\n"),
                  "YAML parse error: media: invalid type: null, expected a sequence at line 6 column 8"},
        ErrorCase{"MediaNull", note_text(std::string(kRequired) + "media: null\n"),
                  "YAML parse error: media: invalid type: null, expected a sequence at line 6 column 8"},
        ErrorCase{"MediaText", note_text(std::string(kRequired) + "media: a.png\n"),
                  "YAML parse error: media: invalid type: string \"a.png\", expected a sequence at line 6 "
                  "column 8"},
        ErrorCase{
            "MediaQuotedEmpty", note_text(std::string(kRequired) + "media: ''\n"),
            "YAML parse error: media: invalid type: string \"\", expected a sequence at line 6 column 8"},
        ErrorCase{"MediaMapping", note_text(std::string(kRequired) + "media: {a: b}\n"),
                  "YAML parse error: media: invalid type: map, expected a sequence at line 6 column 8"},
        ErrorCase{"MediaNestedSequence", note_text(std::string(kRequired) + "media: [a, [b]]\n"),
                  "YAML parse error: media: invalid type: sequence, expected a string at line 6 column 12"},
        ErrorCase{
            "SubstackIdQuoted", note_text(std::string(kRequired) + "substackId: '812'\n"),
            "YAML parse error: substackId: invalid type: string \"812\", expected i64 at line 6 column 13"},
        ErrorCase{"SubstackIdFraction", note_text(std::string(kRequired) + "substackId: 8.5\n"),
                  "YAML parse error: substackId: invalid type: floating point `8.5`, expected i64 at line 6 "
                  "column 13"},
        ErrorCase{
            "SubstackIdText", note_text(std::string(kRequired) + "substackId: abc\n"),
            "YAML parse error: substackId: invalid type: string \"abc\", expected i64 at line 6 column 13"},
        ErrorCase{
            "SubstackIdBoolean", note_text(std::string(kRequired) + "substackId: true\n"),
            "YAML parse error: substackId: invalid type: boolean `true`, expected i64 at line 6 column 13"},
        ErrorCase{"SubstackIdTooLarge",
                  note_text(std::string(kRequired) + "substackId: 9223372036854775808\n"),
                  "YAML parse error: substackId: invalid type: integer `9223372036854775808` out of range, "
                  "expected i64 at line 6 column 13"},
        ErrorCase{
            "SubstackIdUnderscores", note_text(std::string(kRequired) + "substackId: 1_000\n"),
            "YAML parse error: substackId: invalid type: string \"1_000\", expected i64 at line 6 column 13"},
        ErrorCase{"SubstackIdSequence", note_text(std::string(kRequired) + "substackId: [1]\n"),
                  "YAML parse error: substackId: invalid type: sequence, expected i64 at line 6 column 13"},
        ErrorCase{"IdSequence", note_text("id: [a]\nscheduledAt: s\nstatus: pending\ncreatedAt: c\n"),
                  "YAML parse error: id: invalid type: sequence, expected a string at line 2 column 5"},
        ErrorCase{"ErrorMapping", note_text(std::string(kRequired) + "error:\n  a: b\n"),
                  "YAML parse error: error: invalid type: map, expected a string at line 7 column 3"},
        ErrorCase{"RootScalar", note_text("hello\n"),
                  "YAML parse error: invalid type: string \"hello\", expected a mapping at line 2 column 1"},
        ErrorCase{"RootSequence", note_text("- id\n"),
                  "YAML parse error: invalid type: sequence, expected a mapping at line 2 column 1"},
        ErrorCase{"UnknownAnchor", note_text(std::string(kRequired) + "error: *nowhere\n"),
                  "YAML parse error: error: unknown anchor `nowhere` at line 6 column 8"},
        ErrorCase{"SyntaxError", note_text(std::string(kRequired) + "media: [a\n"),
                  "YAML parse error: media: did not find expected ',' or ']' at line 7 column 1, "
                  "while parsing a flow sequence at line 6 column 8"},
        ErrorCase{"TabIndentation", note_text("id: a\n\tscheduledAt: s\n"),
                  "YAML parse error: found a tab character that violates indentation at line 3 column 1, "
                  "while scanning a plain scalar at line 2 column 5"},
        ErrorCase{"InvalidUtf8InFrontMatter", note_text("id: \xFF\n"),
                  "YAML parse error: invalid leading UTF-8 octet at byte 5"},
        ErrorCase{"FirstLineNotEmpty", "--- id: a\nscheduledAt: s\n---\n",
                  "YAML parse error: did not find expected <document start> at line 2 column 1"}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------

struct ValueCase {
  std::string name;
  std::string extra_yaml;  // appended to the required keys
  // Applied to a front matter that already holds the values of kRequired, so it sets only what the
  // extra lines should change. An empty function means that the extra lines must leave no trace.
  std::function<void(NoteFrontmatter &)> expect;
};

class FieldValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(FieldValueTest, ReadsAs) {
  auto result = parse_note(note_text(std::string(kRequired) + GetParam().extra_yaml), "p");
  ASSERT_TRUE(result) << result.error();
  // Status is not set here because the default, pending, equals the one in kRequired. Comparing
  // whole structures also catches an extra line that disturbs a field it should not touch.
  NoteFrontmatter expected;
  expected.id = "a1";
  expected.scheduledAt = "2024-11-05T09:00:00+01:00";
  expected.createdAt = "c";
  GetParam().expect(expected);
  EXPECT_EQ(result->frontmatter, expected);
}

// Plain null forms leave an optional field absent, while a word such as nULL is ordinary text. An
// empty media value reads as an empty list, although an explicit ~ or null there is an error in
// the suite above. Integers may have a sign and a base prefix: -0x10 is -16, 0o17 is 8 + 7 = 15
// and 0b101 is 4 + 1 = 5. Unknown keys are skipped whatever their shape and may repeat, but their
// anchors still count, so a later known key can use them through an alias.
INSTANTIATE_TEST_SUITE_P(
    OptionalFields, FieldValueTest,
    testing::Values(
        ValueCase{"NothingExtra", "", [](auto &) {}},
        ValueCase{"SubstackIdDecimal", "substackId: 812\n", [](auto &f) { f.substackId = 812; }},
        ValueCase{"SubstackIdSigned", "substackId: +7\n", [](auto &f) { f.substackId = 7; }},
        ValueCase{"SubstackIdHexNegative", "substackId: -0x10\n", [](auto &f) { f.substackId = -16; }},
        ValueCase{"SubstackIdOctal", "substackId: 0o17\n", [](auto &f) { f.substackId = 15; }},
        ValueCase{"SubstackIdBinary", "substackId: 0b101\n", [](auto &f) { f.substackId = 5; }},
        ValueCase{"SubstackIdMinimum", "substackId: -9223372036854775808\n",
                  [](auto &f) { f.substackId = INT64_MIN; }},
        ValueCase{"SubstackIdMaximum", "substackId: 0x7fffffffffffffff\n",
                  [](auto &f) { f.substackId = INT64_MAX; }},
        ValueCase{"SubstackIdTilde", "substackId: ~\n", [](auto &) {}},
        ValueCase{"SubstackIdEmpty", "substackId:\n", [](auto &) {}},
        ValueCase{"PostedAtNullWords", "postedAt: NULL\nerror: Null\ncontentHash: ~\n", [](auto &) {}},
        ValueCase{"QuotedNullIsText", "postedAt: 'null'\nerror: \"~\"\ncontentHash: ''\n",
                  [](auto &f) {
                    // Quoting turns off the null reading, so these are real texts. The empty
                    // contentHash is present with no characters, which is not the same as an
                    // absent one.
                    f.postedAt = "null";
                    f.error = "~";
                    f.contentHash = "";
                  }},
        ValueCase{"NullLookalikeIsText", "error: nULL\n", [](auto &f) { f.error = "nULL"; }},
        ValueCase{"ContentHashDigits", "contentHash: 0012345678901234\n",
                  [](auto &f) { f.contentHash = "0012345678901234"; }},
        ValueCase{"ErrorLiteral", "error: |\n  line one\n  line two\n",
                  [](auto &f) { f.error = "line one\nline two\n"; }},
        ValueCase{"ErrorFolded", "error: >-\n  one\n  two\n", [](auto &f) { f.error = "one two"; }},
        ValueCase{"MediaEmptyValue", "media:\n", [](auto &) {}},
        ValueCase{"MediaFlowEmpty", "media: []\n", [](auto &) {}},
        ValueCase{"MediaBlock", "media:\n- a.png\n-  'b c.png'\n- 123\n",
                  [](auto &f) {
                    // The unquoted 123 stays text, since media items are never resolved to
                    // numbers, and extra blanks after the hyphen do not become part of an item.
                    f.media = {"a.png", "b c.png", "123"};
                  }},
        ValueCase{"MediaIndentedBlock", "media:\n  - \"x\\ty\"\n  - ~\n",
                  [](auto &f) {
                    // A tilde is null for the optional fields but plain text as a media item.
                    f.media = {"x\ty", "~"};
                  }},
        ValueCase{"MediaFlow", "media: [a, 'b', \"c\"]\n",
                  [](auto &f) {
                    f.media = {"a", "b", "c"};
                  }},
        ValueCase{"UnknownKeysSkipped",
                  "tags: [x, {y: [z, {w: v}]}]\nnested:\n  deep:\n    - 1\n    - [2, 3]\n# a comment\n"
                  "? [complex, key]\n: value\n",
                  [](auto &) {}},
        ValueCase{"UnknownKeyDuplicatedIsIgnored", "tags: a\ntags: b\n", [](auto &) {}},
        ValueCase{"AliasOfScalar", "x: &e boom\nerror: *e\n", [](auto &f) { f.error = "boom"; }},
        ValueCase{"AliasOfSequence", "x: &m [a, b]\nmedia: *m\n",
                  [](auto &f) {
                    // The alias stands for the whole anchored sequence, so both items arrive in
                    // order, although the anchor sits on a key that is itself skipped.
                    f.media = {"a", "b"};
                  }},
        ValueCase{"AliasAsKey", "x: &k error\n*k : boom\n", [](auto &f) { f.error = "boom"; }},
        ValueCase{"AliasOfPlainNull", "x: &n\npostedAt: *n\n", [](auto &) {}},
        ValueCase{"TaggedNumberIsText", "error: !!int 5\n", [](auto &f) { f.error = "5"; }}),
    [](const auto &info) { return info.param.name; });

struct TextFieldCase {
  std::string name;
  std::string yaml_value;
  std::string text;
};

class VerbatimScalarTest : public testing::TestWithParam<TextFieldCase> {};

// id, scheduledAt, createdAt and media items take any scalar's text as it stands, never a resolved type.
TEST_P(VerbatimScalarTest, IdScheduledAtCreatedAtAndMediaTakeTheText) {
  const auto &v = GetParam().yaml_value;
  // The same YAML value goes into four places at once, so a form handled differently in one of
  // them fails its own check. Values must fit on one line, because they are pasted behind a key
  // and behind a list hyphen.
  const std::string yaml =
      "id: " + v + "\nscheduledAt: " + v + "\nstatus: pending\ncreatedAt: " + v + "\nmedia:\n- " + v + "\n";
  auto result = parse_note(note_text(yaml), "p");
  ASSERT_TRUE(result) << result.error();
  const auto &t = GetParam().text;
  EXPECT_EQ(result->frontmatter.id, t);
  EXPECT_EQ(result->frontmatter.scheduledAt, t);
  EXPECT_EQ(result->frontmatter.createdAt, t);
  EXPECT_EQ(result->frontmatter.media, std::vector<std::string>{t});
}

INSTANTIATE_TEST_SUITE_P(
    Scalars, VerbatimScalarTest,
    testing::Values(TextFieldCase{"EightDigits", "12345678", "12345678"},
                    TextFieldCase{"LeadingZeros", "00001234", "00001234"},
                    TextFieldCase{"Float", "1e3", "1e3"}, TextFieldCase{"Boolean", "true", "true"},
                    TextFieldCase{"Null", "null", "null"}, TextFieldCase{"Tilde", "~", "~"},
                    TextFieldCase{"DateTime", "2024-11-05T09:00:00+01:00", "2024-11-05T09:00:00+01:00"},
                    TextFieldCase{"SingleQuoted", "'it''s'", "it's"},
                    TextFieldCase{"DoubleQuoted", "\"a\\u00e9\\n\"", "a\xC3\xA9\n"},
                    TextFieldCase{"Unicode", "caf\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9 \xE2\x98\x95"}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------

TEST(ParseNoteTest, FileShapes) {
  // A std::string rather than the raw pointer, because two string literals or pointers cannot be
  // joined with a plus sign in the cases below.
  const std::string yaml = kRequired;
  struct Case {
    std::string name, text, content;
  };
  // The first line starting with three hyphens after the opening one closes the front matter, and
  // whatever follows those hyphens belongs to the body. A closing line of four hyphens therefore
  // leaves "-" as the start of the body, and "--- tail" leaves "tail". Later hyphen lines are
  // ordinary body text. The body is trimmed at both ends, but carriage returns between its lines
  // are kept.
  const std::vector<Case> cases = {
      {"ByteOrderMarks", kBom + kBom + note_text(yaml, "Hi"), "Hi"},
      {"CarriageReturns",
       "---\r\nid: a1\r\nscheduledAt: 2024-11-05T09:00:00+01:00\r\nstatus: pending\r\ncreatedAt: "
       "c\r\n---\r\n\r\n"
       "Line one\r\nLine two\r\n",
       "Line one\r\nLine two"},
      {"FourHyphenClosingLine", "---\n" + yaml + "----\nHi\n", "-\nHi"},
      {"TextAfterClosingHyphens", "---\n" + yaml + "--- tail\nHi\n", "tail\nHi"},
      {"LaterHyphenLineIsBody", "---\n" + yaml + "---\n\nabove\n---\nbelow\n", "above\n---\nbelow"},
      {"NoBody", "---\n" + yaml + "---", ""},
      {"TrimmedBody", "---\n" + yaml + "---\n\n\n\n  Hello  \t\n\n", "Hello"},
      {"FirstLineExtraTextIgnoredWhenBlank", "---   \n" + yaml + "---\nHi", "Hi"},
      {"FlowMapping",
       "---\n{id: a1, scheduledAt: '2024-11-05T09:00:00+01:00', status: 'pending', createdAt: c}\n---\nHi",
       "Hi"},
  };
  for (const auto &c : cases) {
    auto result = parse_note(c.text, "/home/u/.veltmarsh/queue/a1.md");
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->content, c.content) << c.name;
    EXPECT_EQ(result->frontmatter.id, "a1") << c.name;
    EXPECT_EQ(result->frontmatter.scheduledAt, "2024-11-05T09:00:00+01:00") << c.name;
    EXPECT_EQ(result->frontmatter.createdAt, "c") << c.name;
    EXPECT_EQ(result->filePath, "/home/u/.veltmarsh/queue/a1.md") << c.name;
  }
}

TEST(ParseNoteTest, StatusInAnyQuotingStyle) {
  // The block form uses |- so that the final line feed is stripped. Status texts must match
  // exactly, so one with a line feed at its end would not be recognized. Status comes last to
  // leave room for the indented line.
  for (const char *value : {"posted", "'posted'", "\"posted\"", "|-\n  posted"}) {
    auto result = parse_note(
        note_text(std::string("id: a\nscheduledAt: s\ncreatedAt: c\nstatus: ") + value + "\n"), "");
    ASSERT_TRUE(result) << value << ": " << result.error();
    EXPECT_EQ(result->frontmatter.status, NoteStatus::posted) << value;
  }
}

TEST(ParseNoteTest, AliasesNeverExpandWithoutBound) {
  // Each level names the previous one nine times; expanding it would take billions of nodes.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    const auto prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 8; ++k) yaml += ", " + prev;
    yaml += "]\n";
  }
  auto result = parse_note(note_text(yaml + kRequired + "media: *a29\n"), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "YAML parse error: media: invalid type: collection item, expected a string at line 36 column 8");
  // Defining the same lists without using them in a known field is fine: the cost would come from
  // expanding an alias, not from the anchors.
  EXPECT_TRUE(parse_note(note_text(yaml + kRequired), ""));
}

TEST(ParseNoteTest, AliasesCannotMultiplyText) {
  std::string yaml = "x: &s " + std::string(5000, 'a') + "\ny: &t [*s";
  for (int i = 0; i < 99; ++i) yaml += ", *s";
  auto result = parse_note(note_text(yaml + "]\n" + kRequired + "media: *t\n"), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "YAML parse error: media: repetition limit exceeded: aliases repeat too much text at line 8 "
            "column 8");
}

TEST(ParseNoteTest, NestingInUnknownValueIsBounded) {
  // Builds balanced brackets, so depth is the only thing that can be wrong with the value. 128
  // levels are accepted and the 129th is refused where it opens: "junk: " takes six columns, the
  // first bracket is in column 7 and the 129th in column 135.
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_note(note_text(std::string(kRequired) + "junk: " + nest(128) + "\n"), ""));
  // Deep enough that libyaml alone would spend minutes on it.
  auto result = parse_note(note_text(std::string(kRequired) + "junk: " + nest(200000) + "\n"), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "YAML parse error: recursion limit exceeded: more than 128 nested collections at line 6 "
            "column 135");
}

// ---------------------------------------------------------------------------------------------------------

TEST(WriteNoteTest, ExampleNoteByteForByte) {
  // Sets values in most fields to fix the order of the keys. The absent postedAt and error leave
  // no line, rather than a null, between createdAt and substackId.
  NoteFile n;
  n.frontmatter.id = "4f0c9a1e";
  n.frontmatter.scheduledAt = "2024-11-05T09:00:00+01:00";
  n.frontmatter.status = NoteStatus::scheduled;
  n.frontmatter.media = {"images/chart.png"};
  n.frontmatter.createdAt = "2024-11-04T20:41:12.512904+00:00";
  n.frontmatter.substackId = 812;
  n.frontmatter.contentHash = "9f2b7c1e0a4d5e66";
  n.content = "Hello";
  auto text = write_note(n);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "---\n"
            "id: 4f0c9a1e\n"
            "scheduledAt: 2024-11-05T09:00:00+01:00\n"
            "status: scheduled\n"
            "media:\n"
            "- images/chart.png\n"
            "createdAt: 2024-11-04T20:41:12.512904+00:00\n"
            "substackId: 812\n"
            "contentHash: 9f2b7c1e0a4d5e66\n"
            "---\n"
            "\n"
            "Hello\n");
}

// An empty list is still written, as media: [], while absent optional fields are left out. The
// empty body leaves two line feeds after the closing line: one for the separating blank line and
// one that ends the body.
TEST(WriteNoteTest, MinimalNoteEmptyMediaAndEmptyBody) {
  NoteFile n = minimal_note();
  n.content = "";
  n.frontmatter.status = NoteStatus::cancelling;
  auto text = write_note(n);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(
      *text,
      "---\nid: a1\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: cancelling\nmedia: []\ncreatedAt: c\n"
      "---\n\n\n");
}

// Reading keeps only the known fields, so loading and saving a note loses anything else in its
// front matter. The media line appears although the input had none, because an absent list and an
// empty one are the same in memory.
TEST(WriteNoteTest, ExtraKeysAndCommentsAreDropped) {
  auto parsed = parse_note(note_text(std::string("# header\n") + kRequired + "tags: [a, b] # why\n"), "p");
  ASSERT_TRUE(parsed) << parsed.error();
  auto text = write_note(*parsed);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, note_text("id: a1\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\nmedia: []\n"
                             "createdAt: c\n"));
}

struct StyleCase {
  std::string name;
  std::string value;
  std::string line;  // how the error field is written
};

class ScalarStyleTest : public testing::TestWithParam<StyleCase> {};

// The fields that would follow error are absent, so its line stands directly before the closing
// hyphens. That makes it the hardest place for block scalars, whose trailing line feeds could run
// into the delimiter. Reading the text back proves that the chosen style keeps the value.
TEST_P(ScalarStyleTest, ErrorFieldWrittenAsAndReadBack) {
  NoteFile n = minimal_note();
  n.frontmatter.error = GetParam().value;
  auto text = write_note(n);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(
      *text,
      "---\nid: a1\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\nmedia: []\ncreatedAt: c\n" +
          GetParam().line + "---\n\nBody\n");
  auto back = parse_note(*text, n.filePath);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, n);
}

// A value is quoted when a plain scalar would be taken for a null, boolean or number, or looks
// like a number with a leading zero. So 0x1F is quoted, but 0x has no digits and stays plain.
// Integers count up to 128 bits: the value ending in 455 is quoted, the next one is not. A float
// too large for a double, such as 1e999, also stays plain. Multi-line text becomes a literal block
// whose indentation keeps an inner --- away from the start of a line, and |+ keeps extra trailing
// line feeds.
INSTANTIATE_TEST_SUITE_P(
    Styles, ScalarStyleTest,
    testing::Values(
        StyleCase{"PlainText", "Network down", "error: Network down\n"},
        StyleCase{"ColonBlank", "Failed: timeout", "error: 'Failed: timeout'\n"},
        StyleCase{"LineFeed", "first\nsecond", "error: |-\n  first\n  second\n"},
        StyleCase{"TrailingLineFeedAsLastKey", "first\n", "error: |\n  first\n"},
        StyleCase{"TrailingLineFeedsAsLastKey", "first\n\n", "error: |+\n  first\n\n...\n"},
        StyleCase{"EightDigits", "12345678", "error: '12345678'\n"},
        StyleCase{"LeadingZeroDigits", "0012345678901234", "error: '0012345678901234'\n"},
        StyleCase{"SignedLeadingZero", "-07", "error: '-07'\n"},
        StyleCase{"HexLettersAndDigits", "9f2b7c1e0a4d5e66", "error: 9f2b7c1e0a4d5e66\n"},
        StyleCase{"Empty", "", "error: ''\n"}, StyleCase{"NullWord", "null", "error: 'null'\n"},
        StyleCase{"Tilde", "~", "error: '~'\n"}, StyleCase{"Boolean", "False", "error: 'False'\n"},
        StyleCase{"YesIsText", "yes", "error: yes\n"}, StyleCase{"Hex", "0x1F", "error: '0x1F'\n"},
        StyleCase{"UppercaseHexPrefixIsText", "0X1F", "error: 0X1F\n"},
        StyleCase{"Octal", "0o17", "error: '0o17'\n"}, StyleCase{"Binary", "-0b101", "error: '-0b101'\n"},
        StyleCase{"PrefixWithoutDigits", "0x", "error: 0x\n"},
        StyleCase{"Largest128BitInteger", "340282366920938463463374607431768211455",
                  "error: '340282366920938463463374607431768211455'\n"},
        StyleCase{"Beyond128Bits", "340282366920938463463374607431768211456",
                  "error: 340282366920938463463374607431768211456\n"},
        StyleCase{"Fraction", "1.5", "error: '1.5'\n"}, StyleCase{"Exponent", "2e10", "error: '2e10'\n"},
        StyleCase{"BareFraction", ".5", "error: '.5'\n"},
        StyleCase{"InfiniteFloatIsText", "1e999", "error: 1e999\n"},
        StyleCase{"Infinity", "-.Inf", "error: '-.Inf'\n"},
        StyleCase{"NotANumber", ".NaN", "error: '.NaN'\n"},
        StyleCase{"DateTime", "2024-11-05T09:00:00+01:00", "error: 2024-11-05T09:00:00+01:00\n"},
        StyleCase{"UnicodeAsIs", "caf\xC3\xA9 \xE2\x98\x95", "error: caf\xC3\xA9 \xE2\x98\x95\n"},
        StyleCase{"Tab", "a\tb", "error: \"a\\tb\"\n"},
        StyleCase{"LongTextNotFolded", std::string(200, 'x') + " " + std::string(200, 'y'),
                  "error: " + std::string(200, 'x') + " " + std::string(200, 'y') + "\n"},
        StyleCase{"HyphenLineInLiteral", "a\n---\nb", "error: |-\n  a\n  ---\n  b\n"},
        // A raw U+2028 at the end of a literal block would leave the block without its last line
        // feed and glue the closing delimiter to it.
        StyleCase{"LineSeparatorEndingMultiLineText", "a\nb\xE2\x80\xA8", "error: \"a\\nb\\L\"\n"},
        StyleCase{"ParagraphSeparator", "a\xE2\x80\xA9", "error: \"a\\P\"\n"}),
    [](const auto &info) { return info.param.name; });

TEST(WriteNoteTest, SubstackIdSignsAndStatusPlain) {
  // The most negative 64-bit integer has no positive counterpart, so a writer or reader that
  // handled sign and digits separately could overflow on it. The search text also runs up to the
  // closing hyphens, which shows that substackId follows postedAt and that nothing comes after it.
  NoteFile n = minimal_note();
  n.frontmatter.status = NoteStatus::failed;
  n.frontmatter.substackId = INT64_MIN;
  n.frontmatter.postedAt = "2024-11-05T08:00:00+00:00";
  auto text = write_note(n);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("status: failed\n"), std::string::npos);
  EXPECT_NE(text->find("postedAt: 2024-11-05T08:00:00+00:00\nsubstackId: -9223372036854775808\n---"),
            std::string::npos);
  auto back = parse_note(*text, n.filePath);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, n);
}

TEST(WriteNoteTest, TextThatIsNotUtf8FailsAsSerializeError) {
  NoteFile n = minimal_note();
  // The byte 0xFF cannot occur in UTF-8. The writer must report it as an error instead of
  // returning a damaged file text.
  n.frontmatter.error = "bad \xFF byte";
  auto text = write_note(n);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "YAML serialize error: text is not valid UTF-8");
}

// The desktop program runs in the user's locale. Where the decimal point is a comma, the C library's number
// reader stops at the dot, so a number too large for a double looked finite and came out quoted.
TEST(WriteNoteTest, ScalarStylesDoNotDependOnTheNumericLocale) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string dir_template = (std::filesystem::temp_directory_path() / "quenlark-locale-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    // The inner block closes the stream, so the locale source is completely on disk before
    // localedef reads it. The code point U002C is the comma.
    std::ofstream source(dir / "comma");
    source << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
              "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  }
  const std::string build = "localedef -c -i " + (dir / "comma").string() + " -f ANSI_X3.4-1968 " +
                            (dir / "xx_COMMA").string() + " >/dev/null 2>&1";
  // The exit status is not used, since the setlocale call below is the real test of success. A
  // machine without localedef ends up in the skip.
  [[maybe_unused]] const int built = std::system(build.c_str());
  const char *old_locpath = std::getenv("LOCPATH");
  // Copied before LOCPATH is changed, because the pointer from getenv may become invalid with the
  // next setenv.
  const std::string saved_locpath = old_locpath ? old_locpath : "";
  ::setenv("LOCPATH", dir.c_str(), 1);
  const bool switched = std::setlocale(LC_NUMERIC, "xx_COMMA") != nullptr;
  // Results are only collected while the locale is switched. An assertion that failed inside the
  // loop would return at once and leave the comma locale, the variable and the directory behind
  // for later tests.
  std::vector<std::pair<std::string, std::string>> written;
  if (switched) {
    for (const char *value : {"1.5e400", "2.5e3", "1,5"}) {
      NoteFile n = minimal_note();
      n.frontmatter.error = value;
      auto text = write_note(n);
      written.emplace_back(value, text ? *text : text.error());
    }
  }
  // Goes back to the locale a C program starts with, before anything below can end the test.
  std::setlocale(LC_NUMERIC, "C");
  // An unset variable and an empty one are different states, so the pointer decides which of them
  // is restored.
  if (old_locpath) {
    ::setenv("LOCPATH", saved_locpath.c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  std::filesystem::remove_all(dir);
  if (!switched) GTEST_SKIP() << "no comma-decimal locale could be built";

  // 1.5e400 overflows a double and must stay plain, even where a locale-bound reader would stop at
  // the dot and see 1. 2.5e3 is a finite number and is quoted. 1,5 is not a YAML number, so it
  // stays plain although this locale would read it as one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1.5e400", "error: 1.5e400\n"}, {"2.5e3", "error: '2.5e3'\n"}, {"1,5", "error: 1,5\n"}};
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(written[i].second.find(expected[i].second), std::string::npos)
        << written[i].first << " written as:\n"
        << written[i].second;
}

// Notes built from pieces that stress quoting, block scalars and the delimiter search must come back equal.
TEST(WriteNoteTest, RoundTripOfGeneratedNotes) {
  // Pieces are joined without separators, so they also form new cases, such as a sign before a
  // hexadecimal number or hyphens after a line feed. The zero byte is built by length, because a
  // literal holding only it would convert to an empty string.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "7",
                                           "12",
                                           "-",
                                           "+",
                                           ".",
                                           ":",
                                           ": ",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\n\n",
                                           "\r",
                                           "\r\n",
                                           "#",
                                           " #",
                                           "'",
                                           "\"",
                                           "\\",
                                           "---",
                                           "...",
                                           "- ",
                                           "? ",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           "&a",
                                           "*a",
                                           "!",
                                           "|",
                                           ">",
                                           "%",
                                           "@",
                                           "`",
                                           "null",
                                           "~",
                                           "true",
                                           "0x1f",
                                           "0o7",
                                           "0b1",
                                           "1e5",
                                           ".inf",
                                           "-.nan",
                                           "1.5",
                                           "00",
                                           "\xC3\xA9",
                                           "\xE2\x98\x95",
                                           "\xF0\x9F\x98\x80",
                                           "\xC2\xA0",
                                           "\xC2\x85",
                                           "\xE2\x80\xA8",
                                           "\xE2\x80\xA9",
                                           "\xE3\x80\x80",
                                           "\xEF\xBB\xBF",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x7f",
                                           "\xE2\x80\x8B",
                                           "2024-11-05T09:00:00+01:00"};
  // The fixed seed repeats the same notes on each run with the same library, so a failing round
  // can be reproduced by its number.
  std::mt19937 rng(20241105);
  auto random_text = [&](std::size_t max_pieces) {
    std::string s;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
    for (std::size_t i = 0; i < n; ++i)
      s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  // Gives an absent field for one of three equally likely draws. The explicit return type is
  // needed because nullopt and the made value have different types. The maker is not called for an
  // absent field, so it draws nothing from the generator then.
  auto maybe = [&](auto make) -> decltype(make()) {
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) return std::nullopt;
    return make();
  };
  for (int round = 0; round < 3000; ++round) {
    NoteFile n;
    n.frontmatter.id = random_text(4);
    n.frontmatter.scheduledAt = random_text(6);
    // Cycles through the seven statuses by their values, 0 for pending to 6 for cancelling. The
    // divisor must follow the number of enumerators.
    n.frontmatter.status = static_cast<NoteStatus>(round % 7);
    const int media = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < media; ++i) n.frontmatter.media.push_back(random_text(5));
    n.frontmatter.createdAt = random_text(6);
    n.frontmatter.postedAt = maybe([&] { return std::optional<std::string>(random_text(5)); });
    n.frontmatter.error = maybe([&] { return std::optional<std::string>(random_text(12)); });
    // The generator yields 0 to 4294967295, and taking away 2 to the power of 31 shifts that to
    // -2147483648 to 2147483647, so both signs occur. The cast comes first, because an unsigned
    // subtraction could wrap around to a large positive value.
    n.frontmatter.substackId =
        maybe([&] { return std::optional<std::int64_t>(static_cast<std::int64_t>(rng()) - (1LL << 31)); });
    n.frontmatter.contentHash = maybe([&] { return std::optional<std::string>(random_text(3)); });
    // The reader trims the body, so an untrimmed one could not come back equal. The other fields
    // are left untrimmed on purpose: quoting has to preserve blanks at their ends.
    n.content = trim_unicode_whitespace(random_text(20));
    n.filePath = "/q/" + std::to_string(round) + ".md";

    auto text = write_note(n);
    // Fatal checks stop at the first bad round, so its number and text are not buried under later
    // failures.
    ASSERT_TRUE(text) << text.error();
    auto back = parse_note(*text, n.filePath);
    ASSERT_TRUE(back) << "round " << round << ": " << back.error() << "\n" << *text;
    ASSERT_EQ(*back, n) << "round " << round << "\n" << *text;
  }
}

TEST(WriteNoteTest, BodyTrimmedOnReadThenStable) {
  // The first read may change the body, by trimming it, but writing and reading the result again
  // must not. Otherwise a note would drift a little with each save.
  auto first = parse_note(note_text(kRequired, "\n\n  Hello there  \n \t"), "p");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->content, "Hello there");
  auto text = write_note(*first);
  ASSERT_TRUE(text);
  auto second = parse_note(*text, "p");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// ---------------------------------------------------------------------------------------------------------

TEST(ContentHashTest, KnownDigests) {
  EXPECT_EQ(compute_content_hash("abc", ""), "39674985912ef849");
  EXPECT_EQ(compute_content_hash("Hello", "2024-11-05T09:00:00+01:00"), "b0f46894a60422bb");
  // Both pairs give abc when simply joined, so the hash has to take in where the first argument
  // ends. Otherwise moving characters between the two would go unnoticed. The fixed digests above
  // guard hashes already stored in notes.
  EXPECT_NE(compute_content_hash("ab", "c"), compute_content_hash("a", "bc"));
}

TEST(TrimTest, UnicodeWhiteSpaceSet) {
  // The set covers characters of one, two and three bytes in UTF-8. Two copies in front show that
  // trimming repeats, and the blank between x and y shows that it leaves the inside of the text
  // alone.
  const std::vector<std::string> spaces = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto &s : spaces)
    EXPECT_EQ(trim_unicode_whitespace(s + s + "x y" + s), "x y") << testing::PrintToString(s);
  // Look-alikes that are not White_Space stay.
  for (const std::string s : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\xE2\x81\xA0"})
    EXPECT_EQ(trim_unicode_whitespace(s + "x" + s), s + "x" + s) << testing::PrintToString(s);
  // With nothing but white space the trims from both ends meet, and the result must be empty. The
  // input mixes one-byte and two-byte characters.
  EXPECT_EQ(trim_unicode_whitespace(" \xC2\xA0 "), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

// ---------------------------------------------------------------------------------------------------------

TEST(NoteJsonTest, FieldOrderAndAbsentKeysLeftOut) {
  // Comparing the dumped text instead of JSON values makes the key order part of the test, since
  // objects with sorted keys would start with content. The empty media list is present, while
  // absent optional fields have no key at all, not even a null.
  NoteFile n = minimal_note();
  EXPECT_EQ(
      to_json(n).dump(),
      R"({"frontmatter":{"id":"a1","scheduledAt":"2024-11-05T09:00:00+01:00","status":"pending","media":[],)"
      R"("createdAt":"c"},"content":"Body","filePath":"/q/a1.md"})");
  n.frontmatter.status = NoteStatus::scheduled;
  n.frontmatter.media = {"a.png"};
  n.frontmatter.postedAt = "p";
  n.frontmatter.error = "e";
  n.frontmatter.substackId = -5;
  n.frontmatter.contentHash = "h";
  // With the optional fields set, they follow createdAt in the same order as in the YAML, and
  // substackId is a JSON number, not a string.
  EXPECT_EQ(to_json(n.frontmatter).dump(),
            R"({"id":"a1","scheduledAt":"2024-11-05T09:00:00+01:00","status":"scheduled","media":["a.png"],)"
            R"("createdAt":"c","postedAt":"p","error":"e","substackId":-5,"contentHash":"h"})");
}

}  // namespace
}  // namespace quenlark_core

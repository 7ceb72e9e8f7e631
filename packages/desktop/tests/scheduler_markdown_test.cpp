/*
 * Checks that scheduler::markdown_to_prosemirror turns a Markdown body into the expected
 * ProseMirror JSON, mostly by comparing dumped text character for character. Small string builders
 * nest to spell the expected side: marks go into text nodes, nodes into paragraphs or quotes, and
 * those into a document. Tables of named cases cover block splitting, inline marks and links.
 * Further tests call the inline passes directly, compare the link search with a reference on
 * random text, and feed in damaged bytes and bodies of about a mebibyte. The tests share only
 * constant mark strings, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "markdown_links_reference.hpp"
#include "scheduler/markdown.hpp"

namespace {

using nlohmann::json;
using scheduler::markdown_to_prosemirror;

// Expected documents are spelled out as the JSON text Substack receives, keys in the order they must be
// written. Node texts are JSON-escaped by hand.
std::string node(const std::string &text, const std::string &marks = "") {
  // The comparison is on text, so key order counts: nlohmann::json keeps object keys sorted, hence
  // marks before text before type. A node without marks has no marks key at all, not an empty
  // array.
  return (marks.empty() ? "{" : R"({"marks":[)" + marks + "],") + R"("text":")" + text +
         R"(","type":"text"})";
}
const std::string BOLD = R"({"type":"bold"})";
const std::string ITALIC = R"({"type":"italic"})";
const std::string CODE = R"({"type":"code"})";
std::string link(const std::string &href) { return R"({"attrs":{"href":")" + href + R"("},"type":"link"})"; }
std::string T(const std::string &text) { return node(text); }
std::string B(const std::string &text) { return node(text, BOLD); }
std::string I(const std::string &text) { return node(text, ITALIC); }
std::string C(const std::string &text) { return node(text, CODE); }
// The link mark comes first and the surrounding bold or italic follows it. Mark order is part of
// the compared text, so swapping the two would fail the nested cases.
std::string L(const std::string &label, const std::string &href, const std::string &more = "") {
  return node(label, link(href) + (more.empty() ? "" : "," + more));
}

template <class... Parts>
std::string comma_separated(const Parts &...parts) {
  // The comma depends on whether anything has been joined yet, so parts must not be empty strings.
  // No parts give an empty string, which is how doc() ends up with an empty content array.
  std::string joined;
  ((joined += (joined.empty() ? "" : ",") + parts), ...);
  return joined;
}
template <class... Nodes>
std::string P(const Nodes &...nodes) {
  return R"({"content":[)" + comma_separated(nodes...) + R"(],"type":"paragraph"})";
}
// A quote holds exactly one paragraph. Its lines are joined by line feeds inside that paragraph,
// even across an empty quote line.
template <class... Nodes>
std::string Q(const Nodes &...nodes) {
  return R"({"content":[)" + P(nodes...) + R"(],"type":"blockquote"})";
}
template <class... Blocks>
std::string doc(const Blocks &...blocks) {
  return R"({"attrs":{"schemaVersion":"v1"},"content":[)" + comma_separated(blocks...) + R"(],"type":"doc"})";
}

// The body holds real characters while expected holds JSON text: "a\nb" in a body is a line feed,
// but R"(a\nb)" in an expectation is a backslash and an n, as dump() writes it.
struct Case {
  const char *name;
  std::string body;
  std::string expected;
};

// EXPECT_EQ does not stop the loop, so one run reports every mismatching case, each with its name.
// Bodies here must be valid UTF-8, because a plain dump() throws on damaged bytes.
void expect_documents(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    EXPECT_EQ(markdown_to_prosemirror(c.body).dump(), c.expected) << c.name;
  }
}

// Spelled out without the builders, so a mistake in them cannot hide here.
TEST(MarkdownToProsemirror, WholeDocumentWithKeysInByteOrder) {
  EXPECT_EQ(
      markdown_to_prosemirror("> *Hi* [x](https://e.com)\n\n**b**").dump(),
      R"({"attrs":{"schemaVersion":"v1"},"content":[{"content":[{"content":[)"
      R"({"marks":[{"type":"italic"}],"text":"Hi","type":"text"},{"text":" ","type":"text"},)"
      R"({"marks":[{"attrs":{"href":"https://e.com"},"type":"link"}],"text":"x","type":"text"}],)"
      R"("type":"paragraph"}],"type":"blockquote"},)"
      R"({"content":[{"marks":[{"type":"bold"}],"text":"b","type":"text"}],"type":"paragraph"}],"type":"doc"})");
}

TEST(MarkdownToProsemirror, Blocks) {
  expect_documents({
      {"empty body", "", doc()},
      {"blank lines only", "\n \n\t\r\n", doc()},
      {"lines without a blank between", "a\nb", doc(P(T(R"(a\nb)")))},
      {"final line feed starts no line", "a\n", doc(P(T("a")))},
      {"carriage return before line feed", "a\r\nb\r\n\r\nc", doc(P(T(R"(a\nb)")), P(T("c")))},
      {"only the last carriage return is the ending", "a\r\r\nb", doc(P(T(R"(a\r\nb)")))},
      {"carriage return at the very end stays", "a\r", doc(P(T(R"(a\r)")))},
      {"blanks and tabs separate", "a\n \t \nb", doc(P(T("a")), P(T("b")))},
      {"Unicode white space separates", "a\n\u00a0\u3000\u2029\nb", doc(P(T("a")), P(T("b")))},
      {"a zero-width space is no white space", "a\n\u200b\nb", doc(P(T("a\\n\u200b\\nb")))},
      {"quote then plain line", "> a\n> b\nc", doc(Q(T(R"(a\nb)")), P(T("c")))},
      {"a lone > is an empty quote line", "> a\n>\n> b", doc(Q(T(R"(a\n\nb)")))},
      {"only > gives no block", ">", doc()},
      {"blanks after the marker stay", ">   b\n> ", doc(Q(T(R"(  b\n)")))},
      {"> not followed by a blank, or not first", ">a\n  > b", doc(P(T(R"(>a\n  > b)")))},
      {"paragraph closes before a quote", "a\n> b\n\n> c", doc(P(T("a")), Q(T("b")), Q(T("c")))},
      {"headings, lists and HTML stay text", "# T\n- i\n<b>x</b>\\*", doc(P(T(R"(# T\n- i\n<b>x</b>\\*)")))},
      {"markers only give no paragraph", "****\n\n> ****", doc()},
  });
}

// Code is split off first, then bold, then italic. In "***a***" the first two stars open bold and
// the next pair closes it, leaving "*a" in bold and one star over. An empty code span still yields
// a node, while an empty bold span yields none but still separates its neighbours, so "a****b"
// becomes two text nodes.
TEST(MarkdownToProsemirror, InlineMarks) {
  expect_documents({
      {"code keeps bold markers", "`**x**`", doc(P(C("**x**")))},
      {"a single backtick stays", "a ` *b*", doc(P(T("a ` "), I("b")))},
      {"two backticks give an empty code node", "``", doc(P(C("")))},
      {"code between texts", "a `b` c `d", doc(P(T("a "), C("b"), T(" c `d")))},
      {"bold, text, italic", "**a** and *b*", doc(P(B("a"), T(" and "), I("b")))},
      {"unclosed bold", "x **a", doc(P(T("x **a")))},
      {"unclosed italic", "x *a", doc(P(T("x *a")))},
      {"four stars", "a****b", doc(P(T("a"), T("b")))},
      {"five stars leave one", "*****", doc(P(T("*")))},
      {"stars inside bold stay", "**a*b**", doc(P(B("a*b")))},
      {"italic between doubled stars", "*a**b*", doc(P(I("a**b")))},
      // The star right after a bold span has no neighbour within the rest, so it opens an italic span.
      {"lone star counts within the rest only", "**a***b*", doc(P(B("a"), I("b")))},
      {"bold and italic never combine", "***a***", doc(P(B("*a"), T("*")))},
      {"code inside a quote", "> `x` y", doc(Q(C("x"), T(" y")))},
  });
}

TEST(MarkdownToProsemirror, Links) {
  expect_documents({
      {"labelled link", "see [x y](https://e.com/a?b=1) now",
       doc(P(T("see "), L("x y", "https://e.com/a?b=1"), T(" now")))},
      {"link inside bold", "**[x](https://e.com)**", doc(P(L("x", "https://e.com", BOLD)))},
      {"bare address inside italic", "*go http://e.com*",
       doc(P(I("go "), L("http://e.com", "http://e.com", ITALIC)))},
      {"bold markers inside the brackets break the link", "[**x**](https://e.com)",
       doc(P(T("["), B("x"), T("]("), L("https://e.com", "https://e.com"), T(")")))},
      {"a full stop belongs to a bare address", "at https://e.com/a. Next",
       doc(P(T("at "), L("https://e.com/a.", "https://e.com/a."), T(" Next")))},
      {"the first ) ends an address", "[x](https://e.com/a_(b)) c",
       doc(P(L("x", "https://e.com/a_(b"), T(") c")))},
      {"white space ends a bare address", "https://e.com/a\tb",
       doc(P(L("https://e.com/a", "https://e.com/a"), T(R"(\tb)")))},
      {"other schemes are no link", "[x](ftp://e.com) www.e.com javascript:alert(1)",
       doc(P(T("[x](ftp://e.com) www.e.com javascript:alert(1)")))},
      {"a label may not be empty", "[](https://e.com)",
       doc(P(T("[]("), L("https://e.com", "https://e.com"), T(")")))},
      {"an address inside a word", "xhttps://e.com", doc(P(T("x"), L("https://e.com", "https://e.com")))},
      {"a label spans lines", "[a\nb](http://e.com)", doc(P(L(R"(a\nb)", "http://e.com")))},
      {"a script address in a label stays text", "[x](javascript:alert(1)) <script>alert(1)</script>",
       doc(P(T("[x](javascript:alert(1)) <script>alert(1)</script>")))},
  });
}

// The passes differ in what they leave as plain text: the one without code keeps backticks, and
// the link pass also keeps stars. Each gives an empty array for empty text.
TEST(MarkdownToProsemirror, InlinePassesOnTheirOwn) {
  EXPECT_EQ(scheduler::parse_inline_marks("").dump(), "[]");
  EXPECT_EQ(scheduler::parse_inline_marks("`a` **b**").dump(),
            "[" + C("a") + "," + T(" ") + "," + B("b") + "]");
  EXPECT_EQ(scheduler::parse_inline_marks_no_code("`a` *b*").dump(), "[" + T("`a` ") + "," + I("b") + "]");
  EXPECT_EQ(scheduler::parse_links("**a** https://e.com").dump(),
            "[" + T("**a** ") + "," + L("https://e.com", "https://e.com") + "]");
  EXPECT_EQ(scheduler::parse_links("").dump(), "[]");
}

// The link search is written by hand for speed; on any text it must find what the pattern search finds.
// Random texts from the pieces that matter to it, some short and some long; fixed seeds keep a failure
// reproducible.
TEST(MarkdownToProsemirror, LinkSearchAgreesWithThePatternSearch) {
  // Includes half-finished schemes, joined bracket pieces and broken UTF-8. Adding or reordering
  // pieces changes the texts that the seeds produce.
  static const char *const pieces[] = {
      "[",      "]",       "(",  ")",    "](", "](http://", "](https://", "https://", "http://",
      "http:/", "https:/", "h",  "*",    "**", "_",         "`",          "~",        "\\",
      "!",      " ",       "\n", "\n\n", "\t", "\r",        "\f",         "\v",       ">",
      "e",      ".com",    "é",  "—",    "😀",  "\u00a0",    "\xff",       "\xe2\x80"};
  for (const std::uint32_t seed : {1u, 22u, 2026u}) {
    // The standard fixes the output of mt19937, and a plain remainder is used instead of a library
    // distribution, whose results may differ between implementations.
    std::mt19937 random(seed);
    for (int round = 0; round < 4000; ++round) {
      // Even rounds take 0 to 11 pieces, odd rounds 0 to 119, so empty text is covered too.
      const std::size_t count = random() % (round % 2 == 0 ? 12 : 120);
      std::string text;
      for (std::size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
      const json found = scheduler::parse_links(text);
      const json expected = reference::parse_links(text);
      // Compares values, not dumps, because a default dump() would throw on the damaged bytes.
      if (found != expected) {
        const auto shown = [](const json &value) {
          // Replaces damaged bytes and escapes everything outside ASCII, so the message can always
          // be printed. Different damaged bytes look the same in it; seed and round identify the
          // text.
          return value.dump(-1, ' ', true, json::error_handler_t::replace);
        };
        FAIL() << "seed " << seed << ", round " << round << ": " << shown(text) << "\n  found    "
               << shown(found) << "\n  expected " << shown(expected);
      }
    }
  }
}

TEST(MarkdownToProsemirror, TextIsTakenByteForByte) {
  // The store only hands over valid UTF-8, but a damaged byte still must not lose text or a link.
  const json document = markdown_to_prosemirror("\xff **\xfe** [\xfd](http://e.com/\xfc)");
  const json &nodes = document["content"][0]["content"];
  // Must stop the test on a mismatch, since indexing a const json array past its end is undefined.
  // The four nodes are text, bold, a single blank and the link.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0]["text"], "\xff ");
  EXPECT_EQ(nodes[1]["text"], "\xfe");
  EXPECT_EQ(nodes[3]["text"], "\xfd");
  EXPECT_EQ(nodes[3]["marks"][0]["attrs"]["href"], "http://e.com/\xfc");
  EXPECT_EQ(markdown_to_prosemirror("Grüße **aus** Köln — ok").dump(),
            doc(P(T("Grüße "), B("aus"), T(" Köln — ok"))));
}

// No time limit is checked; a search that rescans the rest of the text for each marker would show
// only as a very long run.
TEST(MarkdownToProsemirror, LargeAndHostileBodies) {
  const std::string mixed =
      "> quote with `code`\n\nsome **bold** and *italic* and [a link](https://e.com/x)\n\n";
  std::string body;
  while (body.size() < (1u << 20)) body += mixed;
  const json document = markdown_to_prosemirror(body);
  // Exact, as the body is made of whole copies. Each copy gives two blocks, a quote and a
  // paragraph.
  const std::size_t copies = body.size() / mixed.size();
  ASSERT_EQ(document["content"].size(), 2 * copies);
  EXPECT_EQ(document["content"].back().dump(),
            P(T("some "), B("bold"), T(" and "), I("italic"), T(" and "), L("a link", "https://e.com/x")));

  // A run of stars is eaten four at a time as empty bold spans; the remainder stays text.
  EXPECT_EQ(markdown_to_prosemirror(std::string(1u << 20, '*')).dump(), doc());
  EXPECT_EQ(markdown_to_prosemirror(std::string((1u << 20) + 1, '*')).dump(), doc(P(T("*"))));
  EXPECT_EQ(markdown_to_prosemirror("a" + std::string(1u << 20, ' ') + "*b").dump(),
            doc(P(T("a" + std::string(1u << 20, ' ') + "*b"))));

  // 65537 backticks form 32768 empty code nodes and leave one backtick as text.
  const json ticks = markdown_to_prosemirror(std::string((1u << 16) + 1, '`'));
  const json &nodes = ticks["content"][0]["content"];
  ASSERT_EQ(nodes.size(), (1u << 15) + 1);
  EXPECT_EQ(nodes.front().dump(), C(""));
  EXPECT_EQ(nodes.back().dump(), T("`"));

  // Brackets that never close, each before an address: every address is a link, every bracket stays text.
  std::string brackets;
  while (brackets.size() < (1u << 20)) brackets += "[see https://e.com/a ";
  const json linked = markdown_to_prosemirror(brackets);
  const json &pieces = linked["content"][0]["content"];
  // One copy is 21 bytes. With n copies there are n links, a text before each and the final blank,
  // so 2n + 1 nodes.
  ASSERT_EQ(pieces.size(), 2 * (brackets.size() / 21) + 1);
  EXPECT_EQ(pieces[0].dump(), T("[see "));
  EXPECT_EQ(pieces[1].dump(), L("https://e.com/a", "https://e.com/a"));
  EXPECT_EQ(pieces[2].dump(), T(" [see "));
  EXPECT_EQ(pieces.back().dump(), T(" "));

  std::string unclosed = "<script>alert('x')</script> ";
  // The 20000 backticks cut the text so that each stretch holds a single "**", which therefore
  // finds no partner and survives.
  for (int i = 0; i < 20000; ++i) unclosed += "[a](javascript:void(0)) ** `";
  const json hostile = markdown_to_prosemirror(unclosed);
  ASSERT_EQ(hostile["content"].size(), 1u);
  // Every backtick pairs up and goes; everything else is carried as text, unmarked.
  std::string carried;
  // Joins only the texts, whatever marks the nodes carry, so this checks that nothing is lost or
  // reordered.
  for (const json &n : hostile["content"][0]["content"]) carried += n["text"].get<std::string>();
  std::erase(unclosed, '`');
  EXPECT_EQ(carried, unclosed);
}

}  // namespace

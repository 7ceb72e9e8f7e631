// The JSON-RPC loop driven in-process through string streams: framing, ids, dispatch and diagnostics.

#include "server.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

#include "test_home.hpp"

namespace {

// The loop writes these two lines to its error stream before and after all other diagnostics.
// run_loop checks for them and cuts them off, so the case tables list just what comes between.
constexpr std::string_view started = "quenlark-mcp started\n";
constexpr std::string_view exiting = "quenlark-mcp exiting\n";

struct Session {
  std::string out;
  std::string err;  // without the start and end lines
  int status = -1;
};

// Feeds the whole input through one run of the loop, which ends when the string stream runs out. A
// missing start or end line fails the test but does not stop it, so the caller still gets the
// output to compare.
Session run_loop(const std::string &input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Session s;
  s.status = quenlark_mcp::run(in, out, err);
  s.out = out.str();
  s.err = err.str();
  EXPECT_TRUE(s.err.starts_with(started)) << s.err;
  EXPECT_TRUE(s.err.ends_with(exiting)) << s.err;
  // The expectations above are not fatal, so the size is checked before the subtraction, which
  // would wrap around for a text shorter than both lines. With one unnamed notification the text
  // has 21 + 15 + 21 = 57 characters and substr(21, 15) leaves "notification: \n".
  if (s.err.size() >= started.size() + exiting.size())
    s.err = s.err.substr(started.size(), s.err.size() - started.size() - exiting.size());
  return s;
}

// Builds the error reply with its keys in byte order, as the server writes them. Both arguments
// are pasted in as raw JSON text: a string id must bring its own quotes, and a method name with
// control characters must already be escaped. So not_found("\"b\"", "x") ends in "id":"b", while
// not_found("7", "") has a number and an empty name.
std::string not_found(std::string_view id, std::string_view method) {
  return "{\"error\":{\"code\":-32601,\"message\":\"Method not found: " + std::string(method) +
         "\"},\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\"}\n";
}

// The answer to an initialize request with id 1. It is the same text whatever protocol version the
// request names, so several cases and the later recovery tests share it.
const std::string initialize_reply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"quenlark","version":"0.1.0"}}})"
    "\n";

// One input with the exact text expected on both streams. The name becomes part of the test's
// name, so it has to be unique within its suite and made of letters, digits or underscores.
struct LoopCase {
  const char *name;
  std::string input;
  std::string out;
  std::string err;
};

// The test body does not mention home, but its constructor points HOME at an empty directory
// before the loop runs. Without it, cases such as list_notes and remove_note would work on the
// real queue of whoever runs the tests.
class LoopTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  mcp_test::TempHome home;
};

// Whole texts are compared, so a stray reply, a missing line feed or an extra diagnostic fails the
// case. The status is 0 even where the input holds errors, because a bad request does not count as
// a failure of the loop.
TEST_P(LoopTest, WritesExactlyTheExpectedReplyAndDiagnostics) {
  const auto &c = GetParam();
  const Session s = run_loop(c.input);
  EXPECT_EQ(s.out, c.out);
  EXPECT_EQ(s.err, c.err);
  EXPECT_EQ(s.status, 0);
}

// What counts as a line, a request and a notification. A message without an id gets no reply, just
// a diagnostic with its method, which is empty for arrays and scalars. A blank line may also
// consist of the Unicode blanks U+00A0 and U+3000. Unknown methods are protocol errors, while a
// bad tools/call is a normal result with isError set; a successful one leaves isError out.
INSTANTIATE_TEST_SUITE_P(
    Framing, LoopTest,
    ::testing::Values(
        LoopCase{"BlankLinesAreSilent", "\n \t \n\r\n\xC2\xA0\xE3\x80\x80\n", "", ""},
        LoopCase{"InitializeIgnoresParamsAndJsonrpc",
                 R"({"jsonrpc":"1.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                 "\n",
                 initialize_reply, ""},
        LoopCase{"CarriageReturnBeforeLineFeed", "{\"id\":1,\"method\":\"initialize\"}\r\n", initialize_reply,
                 ""},
        LoopCase{"LastLineWithoutLineFeed", "{\"id\":1,\"method\":\"initialize\"}", initialize_reply, ""},
        LoopCase{"RepliesInRequestOrder",
                 "{\"id\":\"b\",\"method\":\"x\"}\n\n{\"id\":\"a\",\"method\":\"y\"}\n",
                 not_found("\"b\"", "x") + not_found("\"a\"", "y"), ""},
        LoopCase{"NotificationRunsNothing",
                 R"({"method":"tools/call","params":{"name":"add_note"}})"
                 "\n",
                 "", "notification: tools/call\n"},
        LoopCase{"BatchIsANotificationWithoutName",
                 R"([{"id":1,"method":"initialize"}])"
                 "\n",
                 "", "notification: \n"},
        LoopCase{"ScalarsAreNotifications", "5\n\"initialize\"\nnull\n", "",
                 "notification: \nnotification: \nnotification: \n"},
        LoopCase{"MethodNotAStringIsEmpty", "{\"id\":7,\"method\":5}\n", not_found("7", ""), ""},
        LoopCase{"MethodMissing", "{\"id\":7}\n", not_found("7", ""), ""},
        LoopCase{"MethodNamesAreExact",
                 "{\"id\":1,\"method\":\"Initialize\"}\n{\"id\":2,\"method\":\"ping\"}\n"
                 "{\"id\":3,\"method\":\" tools/list\"}\n",
                 not_found("1", "Initialize") + not_found("2", "ping") + not_found("3", " tools/list"), ""},
        LoopCase{"NonAsciiStaysUtf8AndControlsAreEscaped", "{\"id\":1,\"method\":\"p\\u00efng\\u0001\"}\n",
                 not_found("1", "p\xC3\xAFng\\u0001"), ""},
        LoopCase{
            "ToolsCallWithoutParams", "{\"id\":1,\"method\":\"tools/call\"}\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No tool name provided","type":"text"}],"isError":true}})"
            "\n",
            ""},
        LoopCase{
            "ToolsCallNameNotAString",
            R"({"id":1,"method":"tools/call","params":{"name":5,"arguments":{}}})"
            "\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No tool name provided","type":"text"}],"isError":true}})"
            "\n",
            ""},
        LoopCase{
            "ToolsCallParamsNotAnObject",
            R"({"id":1,"method":"tools/call","params":["list_notes"]})"
            "\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No tool name provided","type":"text"}],"isError":true}})"
            "\n",
            ""},
        LoopCase{
            "ToolsCallUnknownTool",
            R"({"id":1,"method":"tools/call","params":{"name":"nope"}})"
            "\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: nope","type":"text"}],"isError":true}})"
            "\n",
            ""},
        LoopCase{
            "ToolsCallArgumentsBesideDeepNesting",
            R"({"id":1,"method":"tools/call","params":{"name":"remove_note","arguments":{"x":[[[[[{}]]]]],"id":"zz"}}})"
            "\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Note not found","type":"text"}],"isError":true}})"
            "\n",
            ""},
        LoopCase{"ToolsCallSuccessHasNoIsError",
                 R"({"id":1,"method":"tools/call","params":{"name":"list_notes","arguments":null}})"
                 "\n",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"
                 "\n",
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ids, LoopTest,
    ::testing::Values(
        LoopCase{"Null", "{\"id\":null,\"method\":\"m\"}\n", not_found("null", "m"), ""},
        LoopCase{"String", "{\"id\":\"abc\\u00e9\",\"method\":\"m\"}\n", not_found("\"abc\xC3\xA9\"", "m"),
                 ""},
        LoopCase{"Negative", "{\"id\":-42,\"method\":\"m\"}\n", not_found("-42", "m"), ""},
        LoopCase{"Int64Min", "{\"id\":-9223372036854775808,\"method\":\"m\"}\n",
                 not_found("-9223372036854775808", "m"), ""},
        LoopCase{"Uint64Max", "{\"id\":18446744073709551615,\"method\":\"m\"}\n",
                 not_found("18446744073709551615", "m"), ""},
        LoopCase{"BeyondSixtyFourBits", "{\"id\":123456789012345678901234567890,\"method\":\"m\"}\n",
                 not_found("123456789012345678901234567890", "m"), ""},
        LoopCase{"FloatKeepsItsDigits", "{\"id\":1.0,\"method\":\"m\"}\n{\"id\":1.50E+3,\"method\":\"m\"}\n",
                 not_found("1.0", "m") + not_found("1.50E+3", "m"), ""},
        LoopCase{"LastDuplicateWins",
                 "{\"id\":1.5,\"id\":2,\"method\":\"m\"}\n{\"id\":2,\"id\":2.50,\"method\":\"m\"}\n",
                 not_found("2", "m") + not_found("2.50", "m"), ""},
        LoopCase{"NestedFloatIsNotTheId", "{\"params\":{\"id\":9.5},\"id\":3,\"method\":\"m\"}\n",
                 not_found("3", "m"), ""},
        LoopCase{"ObjectIdComesBackWithSortedKeys", "{\"id\":{\"b\":1,\"a\":[true,{}]},\"method\":\"m\"}\n",
                 not_found("{\"a\":[true,{}],\"b\":1}", "m"), ""},
        LoopCase{"NumbersInsideAStructuredIdKeepTheirSpelling",
                 "{\"id\":[123456789012345678901234567890,{\"b\":1.50E+3,\"a\":-0}],\"method\":\"m\"}\n",
                 not_found("[123456789012345678901234567890,{\"a\":-0,\"b\":1.50E+3}]", "m"), ""},
        LoopCase{"StructuredIdIsCompactedAndItsStringsRewritten",
                 "{\"id\": [ 1 ,\t{ \"a\\u0062\" : \"\\u00e9\\/\\u0001\" , \"a\":{\"y\":1,\"x\":2} } ] "
                 ",\"method\":\"m\"}\n",
                 not_found("[1,{\"a\":{\"x\":2,\"y\":1},\"ab\":\"\xC3\xA9/\\u0001\"}]", "m"), ""},
        LoopCase{"LastDuplicateWinsInsideAStructuredId",
                 "{\"id\":{\"a\":1,\"b\":[2],\"\\u0061\":{\"c\":3}},\"method\":\"m\"}\n",
                 not_found("{\"a\":{\"c\":3},\"b\":[2]}", "m"), ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A function that calls itself once per level would need 200000 stack frames here. The same value
// is sent as params too, so passing over a deep member that is not the id is covered as well. The
// innermost object arrives as z, a and must return as a, z, which shows that sorting reaches the
// bottom.
TEST(LoopIds, DeeplyNestedIdIsEchoedWithoutExhaustingTheStack) {
  constexpr std::size_t depth = 200000;
  const std::string id = std::string(depth, '[') + "{\"z\":1,\"a\":[]}" + std::string(depth, ']');
  const std::string sorted = std::string(depth, '[') + "{\"a\":[],\"z\":1}" + std::string(depth, ']');
  const Session s = run_loop("{\"id\":" + id + ",\"method\":\"m\",\"params\":" + id + "}\n");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, about 400000 characters
  // each, on a failure. The first 200 are enough to see what went wrong.
  EXPECT_TRUE(s.out == not_found(sorted, "m")) << s.out.substr(0, 200);
}

// Each bad line is followed by a good request in the same run. Its reply being the whole output
// shows two things: the bad line got no answer, and the loop went on to the next one.
TEST(LoopParseErrors, AreReportedAndSkipped) {
  using namespace std::string_literals;
  // The s suffix builds strings with their full length, so the NUL bytes in the last two inputs
  // survive; a plain literal would be cut there. The number 1e400 is well formed but too large for
  // a double. U+00A0 may stand on a blank line, yet it is not white space within JSON, so it
  // spoils the object after it.
  for (const std::string &bad :
       {"{"s, "{} x"s, "{\"id\":1e400,\"method\":\"m\"}"s, "\xC2\xA0{}"s, "[1,]"s, "{'id':1}"s,
        // The reader would stop at the NUL and answer the first request.
        "{\"id\":1,\"method\":\"m\"}\0{\"id\":2,\"method\":\"m\"}"s, "{\"id\":1,\"method\":\"m\0\"}"s}) {
    SCOPED_TRACE(bad);
    const Session s = run_loop(bad + "\n{\"id\":1,\"method\":\"initialize\"}\n");
    EXPECT_EQ(s.out, initialize_reply);
    EXPECT_TRUE(s.err.starts_with("JSON parse error: ")) << s.err;
    // One line feed means the parser's message stayed on a single line and nothing else was
    // reported.
    EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
  }
}

// Unlike a parse error, bad UTF-8 ends the loop: the request before it is answered, the one after
// it is not. The inputs are a byte that UTF-8 does not use, an overlong slash, the surrogate
// U+D800, U+110000 just past the last code point, and a three-byte sequence cut short.
TEST(LoopEnd, InvalidUtf8EndsTheLoop) {
  for (const std::string bad :
       {"{\"id\":1,\"method\":\"\xFF\"}", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    SCOPED_TRACE(bad);
    const Session s =
        run_loop("{\"id\":1,\"method\":\"initialize\"}\n" + bad + "\n{\"id\":2,\"method\":\"initialize\"}\n");
    EXPECT_EQ(s.out, initialize_reply);
    EXPECT_EQ(s.err, "stdin read error: stream did not contain valid UTF-8\n");
  }
}

// An istream's read functions catch what the buffer throws and merely set badbit, unless its
// exception mask says otherwise. The message expected here therefore needs the system_error itself
// to reach the loop. The status is still 0.
TEST(LoopEnd, ReadErrorEndsTheLoopWithTheSystemMessage) {
  struct FailingBuf : std::streambuf {
    int_type underflow() override { throw std::system_error(EIO, std::generic_category()); }
  } buf;
  std::istream in(&buf);
  std::ostringstream out, err;
  EXPECT_EQ(quenlark_mcp::run(in, out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "quenlark-mcp started\nstdin read error: Input/output error\nquenlark-mcp exiting\n");
}

// Accepting 0 characters is a short write, which makes the stream set badbit. The count of 1 shows
// that the reply goes out in a single write and that nothing is tried after the failure. Had the
// loop gone on, the second message would have left "notification: after" on the error stream.
TEST(LoopEnd, FailedReplyWriteEndsTheLoopSilently) {
  struct ClosedBuf : std::streambuf {
    int writes = 0;
    std::streamsize xsputn(const char *, std::streamsize) override {
      ++writes;
      return 0;
    }
  } buf;
  std::istringstream in("{\"id\":1,\"method\":\"initialize\"}\n{\"method\":\"after\"}\n");
  std::ostream out(&buf);
  std::ostringstream err;
  EXPECT_EQ(quenlark_mcp::run(in, out, err), 0);
  EXPECT_EQ(buf.writes, 1);
  EXPECT_EQ(err.str(), "quenlark-mcp started\nquenlark-mcp exiting\n");
}

// A failing sync makes flush() set badbit, and a stream in that state refuses further output until
// it is cleared. The second reply arriving shows that the loop neither stops at the failed flush
// nor stays blocked by it.
TEST(LoopEnd, FailedFlushIsIgnored) {
  struct NoFlushBuf : std::stringbuf {
    int sync() override { return -1; }
  } buf;
  std::istringstream in("{\"id\":1,\"method\":\"m\"}\n{\"id\":2,\"method\":\"m\"}\n");
  std::ostream out(&buf);
  std::ostringstream err;
  quenlark_mcp::run(in, out, err);
  EXPECT_EQ(buf.str(), not_found("1", "m") + not_found("2", "m"));
}

// The accepted text has sequences of one to four bytes and two edges: U+10FFFF, the highest code
// point, and U+D7FF, the last before the surrogates. Rejected are a continuation byte with no
// lead, overlong forms of three and four bytes, and a five-byte form.
TEST(Utf8, AcceptsEveryWellFormedLength) {
  EXPECT_TRUE(
      quenlark_mcp::is_valid_utf8("a\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF"));
  EXPECT_FALSE(quenlark_mcp::is_valid_utf8("\x80"));
  EXPECT_FALSE(quenlark_mcp::is_valid_utf8("\xE0\x80\x80"));  // overlong
  EXPECT_FALSE(quenlark_mcp::is_valid_utf8("\xF0\x80\x80\x80"));
  EXPECT_FALSE(quenlark_mcp::is_valid_utf8("\xF8\x88\x80\x80\x80"));
}

}  // namespace

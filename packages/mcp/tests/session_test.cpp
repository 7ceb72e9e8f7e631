// The real quenlark-mcp program as a client meets it: a child process with pipes and its own home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_process.hpp"
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using mcp_test::call;
using mcp_test::is_error;
using mcp_test::McpProcess;
using mcp_test::text_of;
using nlohmann::json;

// One child process lives through the whole session, so the steps build on each other: the id
// returned by add_note is listed, shown and then removed. The note failed01 is planted first so
// that retry_note has something to reset.
TEST(Session, FullClientSessionOverThePipes) {
  // The home is declared before the process and so destroyed after it. The child is gone by the
  // time its directory is deleted, even when an assertion leaves the test early.
  mcp_test::TempHome home;
  mcp_test::write_note(home.queue(), {.id = "failed01",
                                      .scheduled_at = "2030-01-01T09:00:00+00:00",
                                      .status = "failed",
                                      .extra = "error: boom\n"});
  McpProcess mcp(home.path().string());

  // What a standard client sends first, asking for a newer protocol than the server speaks.
  mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"claude-ai","version":"0.1.0"}}})"
           "\n");
  // read_line gives nothing after its time limit, which compares unequal to the text and fails
  // here rather than hanging. The id 0 has to be answered like any other number; it must not pass
  // for a missing id.
  EXPECT_EQ(mcp.read_line(),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"quenlark","version":"0.1.0"}}})");
  // A notification gets no reply line. Were one written, the next request would read it as its own
  // answer and the check of list["id"] below would fail.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n");

  const json list = mcp.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(list["id"], 1);
  std::vector<std::string> names;
  for (const auto &tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
  }
  EXPECT_THAT(names,
              ::testing::ElementsAre("list_notes", "show_notes", "add_note", "remove_note", "retry_note"));

  const json added =
      call(mcp, 2, "add_note", {{"content", "Hello from the session \xE2\x9C\x93"}, {"when", "tomorrow"}});
  // Success is shown by leaving isError out, not by setting it to false.
  ASSERT_FALSE(added["result"].contains("isError")) << added.dump();
  // The tool's answer is a JSON document inside a JSON string, so it takes a second parse to reach
  // its fields.
  const json note = json::parse(text_of(added));
  const std::string id = note["id"];
  EXPECT_TRUE(std::filesystem::exists(home.queue() / (id + ".md")));

  const json listed = json::parse(text_of(call(mcp, 3, "list_notes", json::object())));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);  // tomorrow sorts before 2030
  EXPECT_EQ(listed[0]["preview"], "Hello from the session \xE2\x9C\x93");
  EXPECT_EQ(listed[0]["scheduled_at"], note["scheduled_at"]);
  EXPECT_EQ(listed[1]["status"], "failed");

  // The comparison is with the raw text, which also pins the layout: two blanks of indent and
  // sorted keys. show_notes then reads the new status back from the queue.
  EXPECT_EQ(text_of(call(mcp, 4, "retry_note", {{"id", "failed01"}})),
            "{\n  \"id\": \"failed01\",\n  \"status\": \"pending\"\n}");
  const json shown = json::parse(text_of(call(mcp, 5, "show_notes", json::object())));
  EXPECT_EQ(shown[1]["status"], "pending");
  EXPECT_EQ(shown[0]["content"], "Hello from the session \xE2\x9C\x93");

  // The note is still pending, so it is deleted at once and there is nothing to cancel.
  EXPECT_EQ(text_of(call(mcp, 6, "remove_note", {{"id", id}})),
            "{\n  \"cancelling\": false,\n  \"removed\": true\n}");
  // Removing the same id again is a tool failure inside a normal result, not a JSON-RPC error.
  const json again = call(mcp, 7, "remove_note", {{"id", id}});
  EXPECT_EQ(again["result"],
            json::parse(R"({"content":[{"text":"Note not found","type":"text"}],"isError":true})"));

  // End of input is what ends the server. It has to come before wait(), which would otherwise run
  // into its time limits and then block in waitpid on a child still waiting for requests.
  mcp.close_stdin();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.rest_of_stdout(), "");
  EXPECT_EQ(mcp.stderr_text(),
            "quenlark-mcp started\nnotification: notifications/initialized\nquenlark-mcp exiting\n");
}

// Four of these messages carry an id and get a reply: "x", null, the thirty-digit number and -1.
// The blank lines are silent, "not json" is a parse error, and the array and the tools/call
// without an id are notifications.
TEST(Session, LoopEdgeCasesInOneStream) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  // Everything in one write: replies must still come one line each, in order, ids unchanged.
  mcp.send(
      "\n \t\n"
      "{\"id\":\"x\",\"method\":\"initialize\"}\r\n"
      "not json\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "[1,2]\n"
      "{\"method\":\"tools/call\",\"params\":{\"name\":\"add_note\",\"arguments\":{\"content\":\"x\"}}}\n"
      "{\"id\":123456789012345678901234567890,\"method\":\"tools/list\"}\n"
      "{\"id\":-1,\"method\":\"tools/call\"}");  // last line without a line feed
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait(), 0);

  std::vector<std::string> lines;
  std::string rest = mcp.rest_of_stdout();
  // Takes one line per round and erases it with its line feed. An empty remainder afterwards
  // proves that the last reply was ended by a line feed too.
  for (std::size_t pos; (pos = rest.find('\n')) != std::string::npos; rest.erase(0, pos + 1))
    lines.push_back(rest.substr(0, pos));
  EXPECT_EQ(rest, "");
  ASSERT_EQ(lines.size(), 4u) << mcp.rest_of_stdout();
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"id":"x","jsonrpc":"2.0","result":{"capabilities")"));
  EXPECT_EQ(lines[1],
            R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_THAT(lines[2], ::testing::StartsWith(
                            R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{"tools":[)"));
  EXPECT_EQ(
      lines[3],
      R"({"id":-1,"jsonrpc":"2.0","result":{"content":[{"text":"No tool name provided","type":"text"}],"isError":true}})");

  const std::string err = mcp.stderr_text();
  // The parser's own wording is left open, but it must fit on one line. The pattern has to match
  // the whole text, so the order and number of the diagnostics are fixed.
  EXPECT_THAT(err, ::testing::MatchesRegex("quenlark-mcp started\nJSON parse error: [^\n]+\nnotification: \n"
                                           "notification: tools/call\nquenlark-mcp exiting\n"));
  EXPECT_FALSE(std::filesystem::exists(home.queue()));  // the notification ran no tool
}

// The byte C3 needs a continuation byte and 28 is a plain bracket. Input is left open on purpose:
// the program must end by itself at the bad line, without waiting for the client to hang up.
TEST(Session, InvalidUtf8EndsTheProgramCleanly) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  mcp.send("{\"id\":1,\"method\":\"x\"}\n{\"id\":2,\"method\":\"\xC3\x28\"}\n{\"id\":3,\"method\":\"x\"}\n");
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(
      mcp.rest_of_stdout(),
      "{\"error\":{\"code\":-32601,\"message\":\"Method not found: x\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(
      mcp.stderr_text(),
      "quenlark-mcp started\nstdin read error: stream did not contain valid UTF-8\nquenlark-mcp exiting\n");
}

// The directory opens without trouble as standard input and fails at the first read, so this
// reaches the read error path in a real process. Nothing is sent, since the child does not read
// from the pipe.
TEST(Session, ReadErrorEndsTheProgramCleanly) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string(), "/");  // reading a directory fails with EISDIR
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.stderr_text(),
            "quenlark-mcp started\nstdin read error: Is a directory\nquenlark-mcp exiting\n");
}

// The read end is closed before anything is sent, so the first reply is certain to meet a broken
// pipe. Death by SIGPIPE would make wait() return 128 + 13 = 141. The second message would leave a
// notification line if the loop went on after the failed write.
TEST(Session, ClientGoneEndsWithStatusZeroNotSigpipe) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  mcp.close_stdout();
  mcp.send("{\"id\":1,\"method\":\"initialize\"}\n{\"method\":\"never-read\"}\n");
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.stderr_text(), "quenlark-mcp started\nquenlark-mcp exiting\n");
}

// Entries of the queue that no one wrote as a note: the listing fails with the reason at once, and
// add_note, which lists first, still adds.
TEST(Session, OddQueueEntriesAnswerAtOnce) {
  struct Case {
    const char *name;
    void (*make)(const fs::path &);
    std::string reason;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path &p) { ::mkfifo(p.c_str(), 0644); }, "Not a regular file"},
      {"link to /dev/zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); },
       "Not a regular file"},
      {"sparse 8 GiB file",
       [](const fs::path &p) {
         // Creates an empty file and then extends it to 8 << 30 bytes without writing data, so it
         // takes almost no disk space where sparse files are supported.
         std::ofstream{p};
         fs::resize_file(p, std::uintmax_t{8} << 30);
       },
       "File too large (more than 64 MiB)"},
  };
  for (const auto &c : cases) {
    // A new home and process per entry keep one odd file from affecting the next case. The name
    // ends in .md, so the listing takes the entry for a note, and the good note beside it does not
    // save the listing.
    SCOPED_TRACE(c.name);
    mcp_test::TempHome home;
    mcp_test::write_note(home.queue(), {.id = "good"});
    const fs::path odd = home.queue() / "y.md";
    c.make(odd);
    // Should the whole file be read after all, the process fails instead of taking the machine's memory.
    std::vector<mcp_test::Limit> limits;
    // The limit is 1 GiB of address space, far below the 8 GiB file and the endless /dev/zero.
    if (!mcp_test::address_sanitizer) limits.push_back({RLIMIT_AS, rlim_t{1} << 30});
    McpProcess mcp(home.path().string(), nullptr, limits);

    const json listed = call(mcp, 1, "list_notes", json::object());
    // The reply is null when none came in time, as would happen if opening the FIFO waited for a
    // writer. The test must stop here, because the checks below index into the reply.
    ASSERT_FALSE(listed.is_null()) << "no answer";
    EXPECT_TRUE(is_error(listed));
    EXPECT_EQ(text_of(listed), "Failed to read " + odd.string() + ": " + c.reason);
    const json added = call(mcp, 2, "add_note", {{"content", "Still added"}, {"when", "now"}});
    ASSERT_FALSE(added.is_null()) << "no answer";
    EXPECT_FALSE(is_error(added)) << added.dump();
  }
}

// The limit is 1 MiB and the note has 2 MiB, so the write fails midway. The system also sends
// SIGXFSZ, which by default kills the process; an answer with the text of EFBIG shows that the
// server outlives it. The short note afterwards shows that it still works.
TEST(Session, FileSizeLimitFailsTheWriteAndTheServerGoesOn) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string(), nullptr, {{RLIMIT_FSIZE, rlim_t{1} << 20}});
  const json added =
      call(mcp, 1, "add_note", {{"content", std::string(std::size_t{2} << 20, 'x')}, {"when", "now"}});
  ASSERT_FALSE(added.is_null()) << "no answer";
  EXPECT_TRUE(is_error(added));
  EXPECT_EQ(text_of(added), "Failed to write note: File too large");
  EXPECT_TRUE(fs::is_empty(home.queue()));  // the temporary file is gone too

  const json small = call(mcp, 2, "add_note", {{"content", "Short"}, {"when", "now"}});
  EXPECT_FALSE(is_error(small)) << small.dump();
  mcp.close_stdin();
  EXPECT_EQ(mcp.wait(), 0);
}

}  // namespace

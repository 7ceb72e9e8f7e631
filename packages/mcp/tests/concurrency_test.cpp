// The real tool server against a second writer on the same queue, in bounded loops of rounds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "mcp_process.hpp"
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using mcp_test::is_error;
using mcp_test::McpProcess;
using mcp_test::text_of;
using mcp_test::tools_call;
using nlohmann::json;

void send(McpProcess &mcp, const json &request) { mcp.send(request.dump() + "\n"); }

// A retry (or any rewrite) that read the note before the removal must not bring it back.
TEST(TwoWriters, AnAcknowledgedRemovalStaysWhileAnotherServerRetriesTheNote) {
  mcp_test::TempHome home;
  McpProcess remover(home.path().string()), retrier(home.path().string());
  int undone = 0;
  std::set<std::string> retry_errors;
  for (int round = 0; round < 200; ++round) {
    const std::string id = "note" + std::to_string(round);
    mcp_test::write_note(home.queue(), {.id = id, .status = "failed", .extra = "error: boom\n"});
    // Both requests leave at once, in turns of who goes first.
    const json retry = tools_call("retry_note", {{"id", id}}, round);
    const json remove = tools_call("remove_note", {{"id", id}}, round);
    if (round % 2 == 0) send(retrier, retry);
    send(remover, remove);
    if (round % 2 == 1) send(retrier, retry);

    const json removed = remover.reply();
    const json retried = retrier.reply();
    ASSERT_FALSE(removed.is_null() || retried.is_null()) << "no answer in round " << round;
    ASSERT_EQ(text_of(removed), "{\n  \"cancelling\": false,\n  \"removed\": true\n}") << round;
    if (is_error(retried)) retry_errors.insert(text_of(retried));
    if (fs::exists(home.queue() / (id + ".md"))) ++undone;
  }
  EXPECT_EQ(undone, 0) << "removed notes that came back, of 200";
  // A retry that comes too late finds no note, and says so.
  EXPECT_THAT(retry_errors, ::testing::IsSubsetOf({"Note not found"}));
}

// Notes that another writer removes while a listing runs are simply not listed.
TEST(TwoWriters, AListingSkipsNotesRemovedWhileItRuns) {
  mcp_test::TempHome home;
  for (int i = 0; i < 40; ++i) mcp_test::write_note(home.queue(), {.id = "kept" + std::to_string(i)});
  McpProcess lister(home.path().string());

  // The second writer adds and removes notes until the listings are done.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; !done; i = (i + 1) % 20) {
      const fs::path path = home.queue() / ("churn" + std::to_string(i) + ".md");
      mcp_test::write_file(path, mcp_test::note_text({.id = "churn"}));
      fs::remove(path);
    }
  });
  int failed = 0;
  std::string first_error;
  for (int round = 0; round < 200; ++round) {
    const json listed = lister.request(tools_call("list_notes", json::object(), round));
    if (listed.is_null()) break;
    if (is_error(listed) && failed++ == 0) first_error = text_of(listed);
  }
  done = true;
  writer.join();
  EXPECT_EQ(failed, 0) << "failed listings of 200, the first: " << first_error;
}

}  // namespace

// The real tool server against a second writer on the same queue, in bounded loops of rounds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp_process.hpp"
#include "quenlark_core/time.hpp"
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using mcp_test::is_error;
using mcp_test::McpProcess;
using mcp_test::text_of;
using mcp_test::tools_call;
using nlohmann::json;

// The environment of a tool server whose clock reads four weeks ahead of the file system's times, as on a
// data directory that a server with another clock keeps, or after the clock was set forward. The file
// times it reads stay the true ones (NO_FAKE_STAT).
std::vector<std::string> clock_ahead_environment() {
  std::vector<std::string> environment = {"LD_PRELOAD=" QUENLARK_FAKETIME_LIBRARY, "FAKETIME=+28d",
                                          "NO_FAKE_STAT=1"};
  // The sanitizer runtime wants to be the first library; the clock library comes first here.
  if (mcp_test::address_sanitizer) environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return environment;
}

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

// Writers whose clock runs ahead of the file system's: each must still see the others' temporary files as
// fresh, and none may lose its write.
TEST(ClockAhead, FourServersAddingAtOnceLoseNoNote) {
  mcp_test::TempHome home;
  constexpr int servers = 4, adds = 250;
  std::vector<std::unique_ptr<McpProcess>> writers;
  for (int i = 0; i < servers; ++i)
    writers.push_back(std::make_unique<McpProcess>(
        home.path().string(), nullptr, std::vector<mcp_test::Limit>{}, clock_ahead_environment()));

  std::atomic<int> failed = 0, silent = 0;
  std::vector<std::string> first_error(servers);
  std::vector<std::thread> threads;
  for (int i = 0; i < servers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < adds; ++n) {
        const std::string content = "Note " + std::to_string(n) + " of writer " + std::to_string(i);
        const json added = writers[i]->request(
            tools_call("add_note", {{"content", content}, {"at", "2026-06-01T09:00:00+00:00"}}, n));
        if (added.is_null()) {
          ++silent;
          return;
        }
        if (!is_error(added)) continue;
        ++failed;
        if (first_error[i].empty()) first_error[i] = text_of(added);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  ASSERT_EQ(silent, 0) << "servers that stopped answering";
  std::string errors;
  for (const auto &error : first_error) errors += error.empty() ? "" : error + "; ";
  EXPECT_EQ(failed, 0) << "failed writes of " << servers * adds << ", the first of each server: " << errors;

  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(home.queue())) names.insert(entry.path().filename());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(servers) * adds)
      << "every note has its file and nothing else is left";

  // The clock did run ahead: the notes were stamped four weeks on.
  ASSERT_FALSE(names.empty());
  const std::string text = mcp_test::read_file(home.queue() / *names.begin());
  const auto at = text.find("createdAt: ");
  ASSERT_NE(at, std::string::npos) << text;
  const auto created = quenlark_core::parse_rfc3339(text.substr(at + 11, text.find('\n', at) - at - 11));
  ASSERT_TRUE(created) << text;
  EXPECT_GT(created->utc, std::chrono::system_clock::now() + std::chrono::days(27));
}

}  // namespace

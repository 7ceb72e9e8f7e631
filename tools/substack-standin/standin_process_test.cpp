/*
 * Runs the real script through StandinProcess and checks both the C++ wrapper and the answers it
 * gets back. Each test starts its own child, so no state passes between tests, and the destructor
 * ends that child even when an ASSERT returns early. Covered are sign-in, drafts with the request
 * log, a large upload, stopping and moving, and two kinds of failed start.
 */
#include "standin_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using substack_standin::StandinProcess;

// Uses EXPECT throughout because ASSERT returns without a value and cannot stand in a function
// that returns json. On a failed call the result is null, and turning a member of it into a string
// then throws, which also fails the test.
json control_json(const StandinProcess &standin, std::string_view method, std::string_view path,
                  std::string_view body = {}) {
  auto answer = standin.control(method, path, body);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
  if (!answer) return nullptr;
  EXPECT_EQ(answer->status, 200) << answer->body;
  return json::parse(answer->body);
}

TEST(StandinProcess, ServesSignInPageAndRefusesApiWithoutSession) {
  auto started = StandinProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto &standin = *started;
  EXPECT_EQ(standin.origin(), "http://127.0.0.1:" + std::to_string(standin.port()));

  auto page = standin.request("GET", "/sign-in");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->header("content-type").starts_with("text/html"));
  EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);

  // Sent without a cookie, hence the expected 401.
  auto refused = standin.request("GET", "/api/v1/activity/unread");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
}

TEST(StandinProcess, ControlSessionDraftAndRequestLog) {
  auto started = StandinProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto &standin = *started;
  control_json(standin, "POST", "/reset");
  const std::string cookie = control_json(standin, "POST", "sessions", "{}")["cookie"];
  // The cookie value goes back exactly as the control call returned it, with nothing added.
  const substack_standin::Headers with_cookie{{"Cookie", cookie}};

  // In the raw literal, \" is a JSON escape; once decoded the text is Hi "there", the form the
  // draft list is checked for below.
  const std::string body =
      R"({"bodyJson":{"attrs":{"schemaVersion":"v1"},"content":[{"content":[{"text":"Hi \"there\"",)"
      R"("type":"text"}],"type":"paragraph"}],"type":"doc"},"replyMinimumRole":"everyone","surface":"feed",)"
      R"("tabId":"for-you","trigger_at":"2030-01-02T08:30:00.000Z"})";
  auto created = standin.request("POST", "/api/v1/comment/draft", body, with_cookie);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->status, 200) << created->body;
  const auto id = json::parse(created->body)["id"].get<std::int64_t>();

  auto listed = standin.request("GET", "/api/v1/feed/drafts?limit=50", {}, with_cookie);
  ASSERT_TRUE(listed) << listed.error();
  const auto drafts = json::parse(listed->body)["drafts"];
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["id"], id);
  EXPECT_EQ(drafts[0]["body"], "Hi \"there\"");
  EXPECT_EQ(drafts[0]["trigger_at"], "2030-01-02T08:30:00.000Z");

  // Percent-decoded, the filter is ^/api/v1/comment/draft$. One entry is expected, the POST above;
  // its body must equal the sent text exactly, so the JSON is compared unparsed.
  const auto log = control_json(standin, "GET", "requests?path=%5E/api/v1/comment/draft%24")["requests"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], body);
  EXPECT_EQ(log[0]["headers"]["cookie"], cookie);
}

TEST(StandinProcess, AcceptsAMultiMegabyteImageUpload) {
  auto started = StandinProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto &standin = *started;
  const std::string cookie = control_json(standin, "POST", "sessions")["cookie"];
  // The prefix has 22 characters, so the value has 3,400,022. The count of A's is a multiple of 4,
  // which makes valid base64 without padding. A body this large can need several rounds of the
  // send loop.
  const std::string data_uri = "data:image/png;base64," + std::string(3'400'000, 'A');
  const std::string body = json{{"image", data_uri}}.dump();
  auto uploaded = standin.request("POST", "/api/v1/image", body, {{"Cookie", cookie}});
  ASSERT_TRUE(uploaded) << uploaded.error();
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const auto answer = json::parse(uploaded->body);
  EXPECT_TRUE(answer["id"].is_number_integer());
  EXPECT_TRUE(answer["url"].get<std::string>().starts_with(standin.origin() + "/"));
}

TEST(StandinProcess, StopEndsTheChildAndMoveKeepsOneOwner) {
  auto started = StandinProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto &first = *started;
  // Copied before the move, which resets both in first to -1 and 0.
  const pid_t pid = first.pid();
  const int port = first.port();

  StandinProcess moved(std::move(first));
  EXPECT_FALSE(first.running());  // NOLINT(bugprone-use-after-move): checks the moved-from state
  // Refused by the process id check, before a socket is opened.
  EXPECT_EQ(first.request("GET", "/sign-in").error(), "the stand-in is not running");
  ASSERT_TRUE(moved.request("GET", "/sign-in"));

  moved.stop();
  // The second call finds no child and returns at once.
  moved.stop();
  EXPECT_FALSE(moved.running());
  // Signal 0 delivers nothing and only tests whether the id exists; it would still succeed for an
  // exited child that nobody had waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
  // Uses the free function, as the member would refuse without trying the port.
  EXPECT_FALSE(substack_standin::http_request(port, "GET", "/sign-in", {}, {}, std::chrono::seconds(2)));
}

// Covers two paths: the spawn call itself fails, or the program starts but exits before printing a
// port.
TEST(StandinProcess, ReportsAFailedStart) {
  substack_standin::Options no_python;
  no_python.python = "/nonexistent/python3";
  auto failed = StandinProcess::start(no_python);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot start /nonexistent/python3: ")) << failed.error();

  // Here the spawn succeeds, and the error comes from the end of file on the child's output pipe.
  substack_standin::Options bad_argument;
  bad_argument.extra_args = {"--no-such-option"};
  failed = StandinProcess::start(bad_argument);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the stand-in exited before reporting its port");
}

}  // namespace

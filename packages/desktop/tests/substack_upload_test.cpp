/*
 * Drives the image upload that ends in a draft, with a fake page standing in for the browser side.
 * The image becomes a data URI, which is cut into chunks, pushed into the page one script at a
 * time, joined there and checked by length before the upload script is injected. After that the
 * result is polled from the window's fragment as PROGRESS:, OK: or ERR:. UploadPage plays the
 * page, moving one fragment forward per virtual sleep, so a test lists its fragments before it
 * starts the run. The tests cover each stage's failure, and whether the window is then closed or
 * left open.
 */
#include <gtest/gtest.h>

#include "substack/upload.hpp"
#include "testing/fake_substack_page.hpp"
#include "testing/rig.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const json DOC =
    json::parse(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]})");
const std::string TRIGGER = "2025-06-01T07:00:00.000Z";

// Every byte is 0x89, so only the size matters: five bytes encode to the eight characters
// iYmJiYk=, which with the 22-character prefix for image/png makes the 30 that many expectations
// below use.
queue::MediaResultRaw png(std::size_t bytes) {
  return {std::vector<unsigned char>(bytes, 0x89), "image/png"};
}

// The page side of the upload: collects the chunks, joins them on request (answering "READY:" with
// `ready_override` when set), then plays `after_upload`, one fragment per poll.
class UploadPage {
 public:
  // Both callbacks capture this, so the object must stay at the same address for as long as the
  // shell or clock may call them.
  UploadPage(shell::FakeShell &shell, shell::VirtualClock &clock) : shell_(shell) {
    shell.set_page_handler("poster", [this](const std::string &script) -> std::optional<std::string> {
      scripts.push_back(script);
      // The scripts are recognised by their opening text, so a change to the wording of the
      // injected scripts has to be repeated here. The init script empties the list, which keeps
      // chunks of an earlier transfer out of the join.
      if (script == "window._chunks = [];") {
        chunks.clear();
      } else if (script.starts_with("window._chunks.push(")) {
        chunks.push_back(*fake_page::literal_at(script, 0));
      } else if (script.starts_with("window._imgData = window._chunks.join('')")) {
        joined.clear();
        for (const auto &c : chunks) joined += c;
        // Returning nothing leaves the join unanswered, which is how the verification time-out is
        // produced. The text has been joined by then, so tests can still inspect it.
        if (!answer_ready) return std::nullopt;
        return ready_override.value_or("READY:" + std::to_string(joined.size()));
      } else if (script.find("/api/v1/image") != std::string::npos) {
        upload_script = script;
        uploading = true;
      }
      return std::nullopt;
    });
    clock.on_sleep([this](auto) {
      // Fragments are held back until the upload script has been seen, so that they cannot be
      // mistaken for the READY: answer, and they stop once the window is gone. After the last one
      // the fragment stays as it is, and a list ending in PROGRESS: therefore runs into the
      // time-out.
      if (!uploading || next_ >= after_upload.size() || !shell_.window("poster")) return;
      shell_.set_fragment("poster", after_upload[next_++]);
    });
  }

  std::vector<std::string> scripts;
  std::vector<std::string> chunks;
  std::string joined;
  bool answer_ready = true;
  std::optional<std::string> ready_override;
  std::vector<std::string> after_upload;
  std::string upload_script;
  bool uploading = false;

 private:
  shell::FakeShell &shell_;
  std::size_t next_ = 0;
};

class Upload : public ::testing::Test {
 protected:
  // Outcome of one upload together with all it wrote to the two standard streams.
  struct Run {
    std::expected<std::int64_t, std::string> result;
    std::string out;
    std::string err;
  };
  // Captures both streams around a single upload. Googletest allows one active capture per stream,
  // so a caller must not have its own capture open when calling this.
  Run run(const queue::MediaResultRaw &image, const std::string &trigger = TRIGGER) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = substack::upload_and_create_draft(app, image, DOC, trigger);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
  }
  // Sum of the virtual sleeps so far; no real time passes.
  std::chrono::milliseconds elapsed() const {
    std::chrono::milliseconds total{0};
    for (auto s : clock.sleeps()) total += s;
    return total;
  }

  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
  // Declared last because it is built from fake and clock, which must already be bound.
  UploadPage page{fake, clock};
};

TEST(UploadParts, DataUriAndChunks) {
  EXPECT_EQ(substack::make_data_uri({{'a', 'b', 'c', 'd', 'e'}, "image/png"}),
            "data:image/png;base64,YWJjZGU=");
  struct Case {
    std::size_t length;
    std::size_t chunks;
    std::size_t last;
  };
  // The limit of 1,000,000 characters is inclusive: exactly that many fit in one chunk, and one
  // more opens a second chunk holding a single character.
  for (const auto &c : std::vector<Case>{{1, 1, 1},
                                         {999'999, 1, 999'999},
                                         {1'000'000, 1, 1'000'000},
                                         {1'000'001, 2, 1},
                                         {2'000'000, 2, 1'000'000},
                                         {2'000'001, 3, 1}}) {
    const std::string data(c.length, 'x');
    const auto chunks = substack::split_chunks(data);
    ASSERT_EQ(chunks.size(), c.chunks) << c.length;
    EXPECT_EQ(chunks.back().size(), c.last) << c.length;
  }
  // Empty input yields no chunk at all, not one empty chunk.
  EXPECT_TRUE(substack::split_chunks("").empty());
}

TEST(UploadParts, ReadyLength) {
  // Only digits with an optional leading plus are accepted, and leading zeros are harmless.
  // Everything else gives 0, including blanks, a minus sign, an exponent and a number too large
  // for 64 bits; the largest 64-bit value still fits.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"30", 30},
                                                                    {"+30", 30},
                                                                    {"0030", 30},
                                                                    {"abc", 0},
                                                                    {"", 0},
                                                                    {"+", 0},
                                                                    {"-1", 0},
                                                                    {"3 ", 0},
                                                                    {" 3", 0},
                                                                    {"1e3", 0},
                                                                    {"99999999999999999999999", 0},
                                                                    {"18446744073709551615", UINT64_MAX}};
  for (const auto &[text, value] : cases) EXPECT_EQ(substack::parse_ready_length(text), value) << text;
}

TEST_F(Upload, SmallImageEndToEnd) {
  // Repeated fragments are deliberate: six polls see them, but the expected output prints each
  // distinct progress line once.
  page.after_upload = {"PROGRESS:uploading",      "PROGRESS:uploading",      "PROGRESS:uploaded:img-1",
                       "PROGRESS:uploaded:img-1", "PROGRESS:attached:att-9", "OK:%7B%22id%22%3A100001%7D"};
  const auto r = run(png(5));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 100001);
  EXPECT_EQ(page.joined, "data:image/png;base64,iYmJiYk=");
  EXPECT_EQ(r.out,
            "[upload-draft] Data URI size: 30 bytes (0.0 MB)\n"
            "[upload-draft] Webview ready, transferring data...\n"
            "[upload-draft] Sending 1 chunks of ~1MB each\n"
            "[upload-draft] All chunks sent, verifying...\n"
            "[upload-draft] Data verified: got 30, expected 30\n"
            "[upload-draft] Upload JS injected, polling for result...\n"
            "[upload-draft] PROGRESS:uploading\n"
            "[upload-draft] PROGRESS:uploaded:img-1\n"
            "[upload-draft] PROGRESS:attached:att-9\n"
            "[upload-draft] Success!\n");
  EXPECT_TRUE(r.err.starts_with("[webview poster/upload-draft] opening — ")) << r.err;
  const auto w = fake.calls();
  EXPECT_EQ(w.back(), "close poster");
  EXPECT_FALSE(fake.window("poster"));
  // load 5 s, 0.1 s, one chunk 0.15 s, one verification poll, six result polls, 1.5 s
  EXPECT_EQ(elapsed(), 5000ms + 100ms + 150ms + 500ms + 6 * 500ms + 1500ms);
}

TEST_F(Upload, WindowIsATinyOffScreenPoster) {
  page.after_upload = {"OK:%7B%22id%22%3A1%7D"};
  // An older window under the same label has to be closed before the new one is built. The test's
  // own build is call 0, so the calls of the upload start at index 1.
  shell::WindowOptions old;
  old.label = "poster";
  old.content = shell::WindowContent::url("https://old/");
  ASSERT_TRUE(fake.build_window(old));
  ASSERT_TRUE(run(png(5)).result);
  EXPECT_EQ(clock.sleeps().front(), 500ms);  // the old window was closed first
  const auto calls = fake.calls();
  EXPECT_EQ(calls[1], "close poster");
  EXPECT_EQ(calls[2], "build_window poster");
  EXPECT_EQ(calls[3], "move_physical poster");
}

TEST_F(Upload, ChunkCountsAtTheBoundary) {
  // 749,982 bytes give 999,976 Base64 characters; the MIME type's length sets the data URI's length.
  struct Case {
    std::string mime;
    std::size_t uri_length;
    std::size_t chunks;
  };
  // The Base64 part is the same in both cases, and "data:", the MIME type and ";base64," add the
  // rest. With the 11 characters of image/xtest that is 999,976 + 24 = 1,000,000, one full chunk;
  // the extra hyphen in image/x-test makes 1,000,001 and spills one character into a second chunk.
  for (const auto &c : std::vector<Case>{{"image/xtest", 1'000'000, 1}, {"image/x-test", 1'000'001, 2}}) {
    rig::Rig a_rig;
    shell::FakeShell &s = a_rig.fake;
    shell::VirtualClock &clk = a_rig.clock;
    shell::App &a = a_rig.app;
    UploadPage p{s, clk};
    p.after_upload = {"OK:%7B%22id%22%3A5%7D"};
    const queue::MediaResultRaw image{std::vector<unsigned char>(749'982, 0x89), c.mime};
    testing::internal::CaptureStdout();
    const auto r = substack::upload_and_create_draft(a, image, DOC, TRIGGER);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    // Joining the chunks in the order they arrived must give back the data URI character for
    // character, across the chunk border too.
    EXPECT_EQ(p.joined, substack::make_data_uri(image));
    EXPECT_EQ(p.joined.size(), c.uri_length);
    EXPECT_EQ(p.chunks.size(), c.chunks);
    EXPECT_EQ(p.chunks.back().size(), c.chunks == 1 ? 1'000'000u : 1u);
    EXPECT_NE(out.find("Sending " + std::to_string(c.chunks) + " chunks of ~1MB each"), std::string::npos);
  }
}

// The page's count of the joined text decides: a wrong or unreadable count is a corrupt transfer, no count
// a time-out. Either way nothing is uploaded and the window is closed without a wait.
TEST(UploadVerification, Failures) {
  struct Case {
    std::optional<std::string> ready;  // the page's answer to the join; none: it never answers
    std::string error;
    std::string line;  // on standard output
    long polls;
  };
  // An unreadable count is treated as 0, so READY:abc fails as a mismatch after one poll. Only a
  // page that never answers uses up the 20 polls.
  const std::vector<Case> cases = {
      {"READY:29", "Data transfer corrupt: expected 30 chars, got 29",
       "[upload-draft] Data verified: got 29, expected 30\n", 1},
      {"READY:abc", "Data transfer corrupt: expected 30 chars, got 0",
       "[upload-draft] Data verified: got 0, expected 30\n", 1},
      {std::nullopt, "Data transfer verification timed out — chunks may not have been received", "", 20},
  };
  for (const auto &c : cases) {
    rig::Rig rig;
    UploadPage page{rig.fake, rig.clock};
    page.answer_ready = c.ready.has_value();
    page.ready_override = c.ready;
    testing::internal::CaptureStdout();
    const auto r = substack::upload_and_create_draft(rig.app, png(5), DOC, TRIGGER);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string what = c.ready.value_or("no answer");
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), c.error) << what;
    EXPECT_NE(out.find(c.line), std::string::npos) << what << ": " << out;
    const auto calls = rig.fake.calls();
    // Each poll reads the window's URL once, so counting those calls counts the polls.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "current_url poster"), c.polls) << what;
    EXPECT_EQ(calls.back(), "close poster") << what;
    EXPECT_FALSE(rig.fake.window("poster")) << what;
    EXPECT_EQ(rig.clock.sleeps().back(), 500ms) << what << ": closed right after the last poll";
    // No upload script may reach the page unless the length has matched.
    EXPECT_TRUE(page.upload_script.empty()) << what;
  }
}

TEST_F(Upload, ResultTimeOutsAndErrors) {
  struct Case {
    std::vector<std::string> fragments;
    std::string error;
    std::string line;
  };
  // A time-out names the last progress seen, or says that none was reported. Error text is
  // percent-decoded before it is returned, so %7B%22e%22%3A1%7D arrives as {"e":1}. In the last
  // case "Success!" is printed although the call fails, because the id is examined only afterwards
  // and a string id is not accepted.
  const std::vector<Case> cases = {
      {{},
       "Image upload timed out — JS may not have executed (no progress reported)",
       "[upload-draft] TIMEOUT — last progress: \n"},
      {{"PROGRESS:uploading", "PROGRESS:uploaded:img-7"},
       "Image upload timed out at stage: PROGRESS:uploaded:img-7",
       "[upload-draft] TIMEOUT — last progress: PROGRESS:uploaded:img-7\n"},
      {{"PROGRESS:uploading", "PROGRESS:uploaded:1", "ERR:500:attach:%7B%22e%22%3A1%7D"},
       "API error: 500:attach:{\"e\":1}",
       "[upload-draft] Error: 500:attach:{\"e\":1}\n"},
      {{"ERR:0:Failed%20to%20fetch"},
       "API error: 0:Failed to fetch",
       "[upload-draft] Error: 0:Failed to fetch\n"},
      {{"OK:%7B%22id%22%3A%22x%22%7D"},
       "No id in draft response: {\"id\":\"x\"}",
       "[upload-draft] Success!\n"},
  };
  for (const auto &c : cases) {
    rig::Rig a_rig;
    shell::FakeShell &s = a_rig.fake;
    shell::VirtualClock &clk = a_rig.clock;
    shell::App &a = a_rig.app;
    UploadPage p{s, clk};
    p.after_upload = c.fragments;
    testing::internal::CaptureStdout();
    const auto r = substack::upload_and_create_draft(a, png(5), DOC, TRIGGER);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_FALSE(s.window("poster"));
    // Once the upload script has run, the last sleep is 1.5 s whatever the outcome, unlike the
    // failed verification above, which ends on its 500 ms poll.
    EXPECT_EQ(clk.sleeps().back(), 1500ms);
  }
}

// A failed evaluation returns at once and keeps the window, whereas time-outs and page errors
// close it.
TEST_F(Upload, EvaluationFailuresLeaveTheWindow) {
  // The n-th evaluation fails: 1 init, 2 and 3 the chunks of a two-chunk image, 4 join, 5 upload.
  const std::vector<std::pair<int, std::string>> cases = {{1, "JS init failed: dead"},
                                                          {2, "JS chunk 0 transfer failed: dead"},
                                                          {3, "JS chunk 1 transfer failed: dead"},
                                                          {4, "JS join failed: dead"},
                                                          {5, "JS upload failed: dead"}};
  for (const auto &[failing, error] : cases) {
    rig::Rig a_rig;
    shell::FakeShell &s = a_rig.fake;
    shell::App &a = a_rig.app;
    int seen = 0;
    std::vector<std::string> scripts;
    s.set_page_handler("poster", [&](const std::string &script) -> std::optional<std::string> {
      scripts.push_back(script);
      // The failure armed here hits the next evaluation, not the one being handled. For failing =
      // 3 the page receives the init script and chunk 0, then chunk 1 fails before reaching it,
      // which leaves failing - 1 = 2 recorded scripts.
      if (++seen == failing - 1) s.fail("evaluate_script", "dead");
      // The join has to report the true length, here 999,980 + 22 = 1,000,002, or the run would
      // stop at the length check and never reach the fifth evaluation.
      if (script.starts_with("window._imgData"))
        return "READY:" + std::to_string(substack::make_data_uri(png(749'985)).size());
      return std::nullopt;
    });
    // The first evaluation has no earlier script to arm its failure from, so it is armed before
    // the run.
    if (failing == 1) s.fail("evaluate_script", "dead");
    const auto r = substack::upload_and_create_draft(a, png(749'985), DOC, TRIGGER);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_TRUE(s.window("poster")) << error;
    EXPECT_EQ(scripts.size(), static_cast<std::size_t>(failing - 1));
  }
}

TEST_F(Upload, DocumentAndTriggerReachThePageAsData) {
  page.after_upload = {"OK:%7B%22id%22%3A3%7D"};
  // The quote, bracket and backslash would end a carelessly built string literal and run the rest
  // as code. Reading the literal back must return the same text, which proves it was escaped as
  // data.
  const std::string trigger = "2025-06-01T07:00:00.000Z'); window.evil=1; ('\\";
  ASSERT_TRUE(run(png(5), trigger).result);
  // The injected script must be pure ASCII.
  for (const unsigned char ch : page.upload_script) ASSERT_LT(ch, 0x80);
  EXPECT_EQ(fake_page::literal_after(page.upload_script, "trigger_at: "), trigger);
  // The document is encoded twice: dumped to JSON, then written as a string literal for JSON.parse
  // in the page.
  EXPECT_EQ(fake_page::literal_after(page.upload_script, "bodyJson: JSON.parse("), DOC.dump());
  // Keys in the page's object literal keep the order the service expects of this body.
  const auto &s = page.upload_script;
  EXPECT_LT(s.find("bodyJson:"), s.find("tabId: 'for-you'"));
  EXPECT_LT(s.find("tabId: 'for-you'"), s.find("surface: 'feed'"));
  EXPECT_LT(s.find("surface: 'feed'"), s.find("replyMinimumRole: 'everyone'"));
  EXPECT_LT(s.find("replyMinimumRole: 'everyone'"), s.find("trigger_at:"));
  EXPECT_LT(s.find("trigger_at:"), s.find("attachmentIds: [attachment.id]"));
}

TEST_F(Upload, DocumentThatCannotBeWritten) {
  // A lone 0xC3 starts a two-byte UTF-8 sequence that never ends. The JSON library throws when
  // asked to dump such a string, and the upload must turn that into an error result instead of
  // letting the exception escape.
  const json bad = {{"text", std::string("\xC3")}};
  testing::internal::CaptureStdout();
  const auto r = substack::upload_and_create_draft(app, png(5), bad, TRIGGER);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("JSON error: ")) << r.error();
  EXPECT_TRUE(fake.window("poster"));  // left open for the next request on the label
}

}  // namespace

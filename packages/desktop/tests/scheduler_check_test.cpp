#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "auth/auth.hpp"
#include "quenlark_core/activity.hpp"
#include "quenlark_core/note.hpp"
#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"
#include "scheduler/made_draft.hpp"
#include "scheduler/markdown.hpp"
#include "scheduler/scheduler.hpp"
#include "testing/fake_https_client.hpp"
#include "testing/fake_substack_page.hpp"
#include "testing/rig.hpp"
#include "testing/temp_home.hpp"

// GCC 12 warns about members left out of a designated initializer even when they have defaults; the note
// specs below name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_page::Request;
using fake_page::Response;
using nlohmann::json;
using quenlark_core::NoteStatus;

// Substack's draft endpoints as the poster window meets them, with drafts kept in memory. A request whose
// "METHOD path" starts with a key of `faults` gets that answer instead.
struct FakeSubstack {
  struct Draft {
    std::string body;  // the document as sent
    std::string trigger_at;
  };
  std::map<std::int64_t, Draft> drafts;
  std::int64_t next_id = 1000;
  std::map<std::string, Response> faults;
  std::vector<std::string> calls;   // "METHOD path"
  std::function<void()> on_create;  // runs before a create is answered
  // Requests carried out whose answer never comes back, counted down: creates, updates and deletions.
  int unanswered_creates = 0;
  int unanswered_updates = 0;
  int unanswered_deletes = 0;
  bool lost_on_the_way = false;  // an unanswered create or deletion never reached the service
  // Every page of the listing hands back the cursor "again". Past 100 pages the listing ends, so one that
  // does not stop by itself fails a test rather than hangs it.
  bool endless_listing = false;
  std::size_t listing_pages = 0;

  std::optional<Response> answer(const Request &r) {
    const std::string call = r.method + " " + r.path;
    calls.push_back(call);
    for (const auto &[prefix, response] : faults)
      if (call.starts_with(prefix)) return response;
    const auto id_after = [&](std::string_view prefix) { return std::stoll(r.path.substr(prefix.size())); };
    if (r.method == "GET" && r.path.starts_with("/api/v1/feed/drafts")) {
      json list = json::array();
      for (const auto &[id, d] : drafts)
        list.push_back({{"id", id}, {"body", listed_body(d.body)}, {"trigger_at", d.trigger_at}});
      json page = {{"drafts", list}};
      if (endless_listing && ++listing_pages < 100) page.update({{"hasMore", true}, {"nextCursor", "again"}});
      return Response{200, page.dump()};
    }
    if (r.method == "POST" && r.path == "/api/v1/comment/draft") {
      if (on_create) on_create();
      const auto body = json::parse(*r.body);
      if (unanswered_creates > 0 && lost_on_the_way) {
        --unanswered_creates;
        return std::nullopt;
      }
      const std::int64_t id = next_id++;
      drafts[id] = {body["bodyJson"].dump(), body["trigger_at"].get<std::string>()};
      if (unanswered_creates > 0) {
        --unanswered_creates;
        return std::nullopt;
      }
      return Response{200, json{{"id", id}}.dump()};
    }
    if (r.method == "PATCH" && r.path.starts_with("/api/v1/feed/comment/")) {
      const auto found = drafts.find(id_after("/api/v1/feed/comment/"));
      if (found == drafts.end()) return Response{404, "{\"error\":\"Not found\"}"};
      const auto body = json::parse(*r.body);
      found->second = {body["bodyJson"].dump(), body["trigger_at"].get<std::string>()};
      if (unanswered_updates > 0) {
        --unanswered_updates;
        return std::nullopt;
      }
      return Response{200, "{}"};
    }
    if (r.method == "DELETE" && r.path.starts_with("/api/v1/comment/")) {
      if (unanswered_deletes > 0 && lost_on_the_way) {
        --unanswered_deletes;
        return std::nullopt;
      }
      if (drafts.erase(id_after("/api/v1/comment/")) == 0) return Response{404, "{\"error\":\"Not found\"}"};
      if (unanswered_deletes > 0) {
        --unanswered_deletes;
        return std::nullopt;
      }
      return Response{200, "{}"};
    }
    if (r.method == "POST" && r.path.ends_with("/reaction")) return Response{200, "{}"};
    return Response{500, "unexpected " + call};
  }
  // The body the listing shows: the document's text, a line per block ("text" for a document without any).
  static std::string listed_body(const std::string &stored) {
    const auto doc = json::parse(stored, nullptr, false);
    std::string text;
    if (doc.is_object() && doc.contains("content")) {
      for (const auto &block : doc["content"]) {
        if (!text.empty()) text += "\n";
        for (const auto &inline_node : block.value("content", json::array()))
          text += inline_node.value("text", "");
      }
    }
    return text.empty() ? "text" : text;
  }
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(calls, [&](const std::string &c) { return c.starts_with(prefix); }));
  }
};

struct NoteSpec {
  std::string id;
  NoteStatus status = NoteStatus::pending;
  std::string scheduled_at = "2030-01-01T09:00:00Z";
  std::string body;
  std::optional<std::int64_t> substack_id;
  std::optional<std::string> content_hash;
  std::chrono::seconds age{60};  // how long before the rig's now the file was last written
  std::vector<std::string> media;
  std::string file;  // the file's name, when not the id with ".md"
};

class Scheduler : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    (void)state.set(std::string("sid-value"));
    rig.app.auth_state = &state;
    rig.app.https = &https;
  }

  fs::path queue() const { return data_dir() / "queue"; }

  void write(const NoteSpec &spec) {
    quenlark_core::NoteFile note;
    auto &fm = note.frontmatter;
    fm.id = spec.id;
    fm.scheduledAt = spec.scheduled_at;
    fm.status = spec.status;
    fm.media = spec.media;
    fm.createdAt = "2025-06-01T08:00:00+00:00";
    fm.substackId = spec.substack_id;
    fm.contentHash = spec.content_hash;
    note.content = spec.body.empty() ? "Note " + spec.id : spec.body;
    const fs::path path = queue() / (spec.file.empty() ? spec.id + ".md" : spec.file);
    write_file(path, quenlark_core::write_note(note).value());
    set_age(path, spec.age);
  }
  void set_age(const fs::path &path, std::chrono::seconds age) {
    const auto when = rig.clock.now() - age;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  std::optional<quenlark_core::NoteFile> note(const std::string &id) {
    return quenlark_core::get_note(id).value();
  }
  // The note as a check lists it, with its file's path.
  quenlark_core::ListedNote listed(const std::string &id) {
    auto notes = quenlark_core::list_notes_with_paths().value();
    for (auto &n : notes)
      if (n.note.frontmatter.id == id) return std::move(n);
    throw std::runtime_error("no note " + id);
  }
  std::vector<std::string> activity() {
    return quenlark_core::get_activity_log().value_or(std::vector<std::string>{});
  }
  // The activity lines without their time of day, oldest first.
  std::vector<std::string> activity_texts() {
    std::vector<std::string> texts;
    for (const auto &line : activity())
      texts.insert(texts.begin(), line.substr(line.find("\u2014 ") + std::string_view("\u2014 ").size()));
    return texts;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto &e : rig.fake.events()) names.push_back(e.name + " " + e.payload_json);
    return names;
  }
  // Holds the virtual clock at `t`, also while the bridge waits for the page.
  void pin_clock(std::chrono::nanoseconds t) {
    const std::chrono::system_clock::time_point at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t)};
    rig.clock.set(at);
    rig.clock.on_sleep([this, at](auto) { rig.clock.set(at); });
  }

  rig::Rig rig;
  auth::AuthState state;
  FakeHttpsClient https;
  FakeSubstack substack;
  fake_page::Server page{rig.fake, "poster", [this](const Request &r) { return substack.answer(r); }};
};

// ---- one check, step by step ----

TEST_F(Scheduler, EmptyOrMissingQueueSucceedsAndAnnounces) {
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  fs::create_directories(queue());
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"queue-updated null", "queue-updated null"}));
  EXPECT_TRUE(substack.calls.empty());
}

TEST_F(Scheduler, SubmitsTheFiveEarliestPendingNotesInTimeOrder) {
  const std::vector<std::string> hours = {"13", "09", "15", "11", "10", "14", "12"};
  for (std::size_t i = 0; i < hours.size(); ++i)
    write({.id = "n" + std::to_string(i),
           .scheduled_at = "2030-01-01T" + hours[i] + ":00:00Z",
           .body = "At " + hours[i]});
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));

  std::vector<std::string> triggers;
  for (const auto &[id, d] : substack.drafts) triggers.push_back(d.trigger_at);
  EXPECT_EQ(triggers, (std::vector<std::string>{"2030-01-01T09:00:00.000Z", "2030-01-01T10:00:00.000Z",
                                                "2030-01-01T11:00:00.000Z", "2030-01-01T12:00:00.000Z",
                                                "2030-01-01T13:00:00.000Z"}));
  const auto first = note("n1").value();  // 09:00
  EXPECT_EQ(first.frontmatter.status, NoteStatus::scheduled);
  EXPECT_EQ(first.frontmatter.substackId, 1000);
  EXPECT_EQ(first.frontmatter.contentHash,
            quenlark_core::compute_content_hash("At 09", "2030-01-01T09:00:00Z"));
  EXPECT_EQ(substack.drafts.at(1000).body, scheduler::markdown_to_prosemirror("At 09").dump());
  EXPECT_EQ(note("n2")->frontmatter.status, NoteStatus::pending);  // 15:00 waits
  EXPECT_EQ(note("n5")->frontmatter.status, NoteStatus::pending);  // 14:00 waits
  const auto texts = activity_texts();
  EXPECT_EQ(texts.front(), "Scheduling \"At 09\"...");
  EXPECT_EQ(texts[1], "Scheduled: \"At 09\"");
  // Two events per submission, one at the end of the check.
  EXPECT_EQ(event_names().size(), 11u);

  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.drafts.size(), 7u);
}

TEST_F(Scheduler, CancelsOneNotePerCheckInDirectoryOrder) {
  write({.id = "c1", .status = NoteStatus::cancelling, .substack_id = 7});
  write({.id = "c2", .status = NoteStatus::cancelling});
  substack.drafts[7] = {"{}", "2030-01-01T09:00:00.000Z"};
  const auto listed = quenlark_core::list_notes().value();
  const bool c1_first = listed.front().frontmatter.id == "c1";

  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(fs::exists(queue() / "c1.md"), !c1_first);
  EXPECT_EQ(fs::exists(queue() / "c2.md"), c1_first);
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_FALSE(fs::exists(queue() / "c1.md"));
  EXPECT_FALSE(fs::exists(queue() / "c2.md"));
  EXPECT_TRUE(substack.drafts.empty());
  auto texts = activity_texts();
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"Cancelled (no draft): \"Note c2\"", "Cancelled: \"Note c1\""}));
}

TEST_F(Scheduler, FailedCancellationMarksTheNoteFailed) {
  write({.id = "c1", .status = NoteStatus::cancelling, .substack_id = 7});
  substack.faults["DELETE"] = Response{500, "boom"};
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  const auto failed = note("c1").value();
  EXPECT_EQ(failed.frontmatter.status, NoteStatus::failed);
  EXPECT_EQ(failed.frontmatter.error, "Cancel failed: API error: 500:boom");
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Cancel failed \"Note c1\": API error: 500:boom"}));
}

// A deletion that got no answer may have been carried out. The drafts listing tells: a draft no longer listed
// is gone, and the note with it; one still listed, or no listing, leaves the note "cancelling", and the next
// check deletes again. Never "Cancel failed" for a draft that may be gone. A stale cancellation the same way.
TEST_F(Scheduler, ADeletionWithoutAnswerIsSettledByTheDraftsListing) {
  struct Case {
    std::string what;
    bool deleted;
    bool listing_fails;
    std::chrono::minutes age;
    bool note_stays;  // after the first check, as "cancelling"
  };
  const std::vector<Case> cases = {
      {"deleted, listed", true, false, 1min, false},     {"not deleted, listed", false, false, 1min, true},
      {"deleted, no listing", true, true, 1min, true},   {"not deleted, no listing", false, true, 1min, true},
      {"stale, not deleted", false, false, 31min, true}, {"stale, deleted", true, false, 31min, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(queue());
    substack = FakeSubstack{};
    write({.id = "c1", .status = NoteStatus::cancelling, .substack_id = 7, .age = c.age});
    substack.drafts[7] = {"{}", "2030-01-01T09:00:00.000Z"};
    substack.unanswered_deletes = 1;
    substack.lost_on_the_way = !c.deleted;
    if (c.listing_fails) substack.faults["GET /api/v1/feed/drafts"] = Response{500, "down"};
    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    EXPECT_EQ(substack.count("DELETE"), 1u);
    ASSERT_EQ(fs::exists(queue() / "c1.md"), c.note_stays);
    if (c.note_stays) {
      const auto fm = note("c1").value().frontmatter;
      EXPECT_EQ(fm.status, NoteStatus::cancelling);
      EXPECT_FALSE(fm.error);
    }
    if (c.note_stays && !c.deleted) {
      substack.faults.clear();
      ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
      EXPECT_FALSE(fs::exists(queue() / "c1.md"));
      EXPECT_TRUE(substack.drafts.empty());
    }
  }
}

// A copied note file carries its original's id. Cancelling one of the two removes that file, not whichever
// carries the id first; a stale one is removed by its own name too.
TEST_F(Scheduler, CancellationRemovesTheListedFileNotItsTwin) {
  for (const auto age : {1min, 31min}) {
    SCOPED_TRACE(age.count());
    fs::remove_all(queue());
    substack.drafts.clear();
    write({.id = "twin", .body = "placeholder", .file = "a.md"});
    write({.id = "twin", .body = "placeholder", .file = "b.md"});
    // The scheduled twin first in directory order, whichever name the file system lists first.
    const auto order = quenlark_core::list_notes_with_paths().value();
    const fs::path scheduled_file = order[0].path, cancelling_file = order[1].path;
    write({.id = "twin",
           .status = NoteStatus::scheduled,
           .body = "Keep me",
           .substack_id = 9001,
           .content_hash = quenlark_core::compute_content_hash("Keep me", "2030-01-01T09:00:00Z"),
           .file = scheduled_file.filename()});
    write({.id = "twin",
           .status = NoteStatus::cancelling,
           .body = "Take me back",
           .substack_id = 9002,
           .age = age,
           .file = cancelling_file.filename()});
    ASSERT_EQ(quenlark_core::list_notes_with_paths().value()[0].path, scheduled_file);
    substack.drafts[9001] = {"{}", "2030-01-01T09:00:00.000Z"};
    substack.drafts[9002] = {"{}", "2030-01-01T09:00:00.000Z"};

    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    EXPECT_FALSE(fs::exists(cancelling_file));
    ASSERT_TRUE(fs::exists(scheduled_file));
    EXPECT_EQ(note("twin")->content, "Keep me");
    EXPECT_TRUE(substack.drafts.contains(9001));
    EXPECT_FALSE(substack.drafts.contains(9002));
  }
}

// A cancellation untouched for 31 minutes is cleaned up by the stale recovery; the cancellation step does not
// meet it again (its draft is gone: a second deletion would fail and report the cancellation as failed), and
// takes the next requested cancellation instead.
TEST_F(Scheduler, StaleCancellationIsHandledOnce) {
  write({.id = "c1", .status = NoteStatus::cancelling, .substack_id = 7, .age = 31min});
  write({.id = "c2", .status = NoteStatus::cancelling, .substack_id = 8});
  substack.drafts[7] = {"{}", "2030-01-01T09:00:00.000Z"};
  substack.drafts[8] = {"{}", "2030-01-01T09:00:00.000Z"};
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_FALSE(fs::exists(queue() / "c1.md"));
  EXPECT_FALSE(fs::exists(queue() / "c2.md"));
  EXPECT_EQ(substack.count("DELETE /api/v1/comment/7"), 1u);
  EXPECT_EQ(substack.count("DELETE /api/v1/comment/8"), 1u);
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Cleaned up stale cancel: \"Note c1\"", "Cancelled: \"Note c2\""}));
}

// Two files that carry one id (a copied note file): every write of a check lands in the file it listed,
// never in its twin, which is listed first, so a write by id would land there. The twin's file stays
// byte for byte as it was.
TEST_F(Scheduler, EveryWriteGoesToTheListedFileNotItsTwin) {
  struct Case {
    std::string name;
    NoteSpec twin;  // listed first
    NoteSpec note;  // listed second: the one the check acts on
    std::map<std::string, Response> faults;
    bool reconcile = false;
    std::optional<NoteStatus> status;  // the note's status after the check; none: it left the queue
    std::optional<std::int64_t> substack_id;
    std::optional<std::string> error;
  };
  const NoteSpec scheduled_twin = {
      .id = "twin",
      .status = NoteStatus::scheduled,
      .body = "Twin",
      .substack_id = 9001,
      .content_hash = quenlark_core::compute_content_hash("Twin", "2030-01-01T09:00:00Z")};
  const NoteSpec failed_twin = {.id = "twin", .status = NoteStatus::failed, .body = "Twin"};
  const std::vector<Case> cases = {
      {.name = "stale scheduling",
       .twin = scheduled_twin,
       .note = {.id = "twin", .status = NoteStatus::scheduling, .age = 31min},
       .status = NoteStatus::pending},
      {.name = "stale cancellation",
       .twin = scheduled_twin,
       .note = {.id = "twin", .status = NoteStatus::cancelling, .substack_id = 9002, .age = 31min}},
      {.name = "failed cancellation",
       .twin = scheduled_twin,
       .note = {.id = "twin", .status = NoteStatus::cancelling, .substack_id = 9002},
       .faults = {{"DELETE", Response{500, "boom"}}},
       .status = NoteStatus::failed,
       .substack_id = 9002,
       .error = "Cancel failed: API error: 500:boom"},
      {.name = "submission",
       .twin = scheduled_twin,
       .note = {.id = "twin"},
       .status = NoteStatus::scheduled,
       .substack_id = 1000},
      {.name = "failed submission",
       .twin = scheduled_twin,
       .note = {.id = "twin"},
       .faults = {{"POST /api/v1/comment/draft", Response{500, "later"}}},
       .status = NoteStatus::failed,
       .error = "API error: 500:later"},
      {.name = "change sync",
       .twin = failed_twin,
       .note = {.id = "twin", .status = NoteStatus::scheduled, .substack_id = 9002, .age = 10s},
       .status = NoteStatus::scheduled,
       .substack_id = 9002},
      {.name = "reconciliation",
       .twin = failed_twin,
       .note = {.id = "twin", .status = NoteStatus::scheduled, .substack_id = 9003, .age = 10s},
       .reconcile = true,
       .status = NoteStatus::pending,
       .substack_id = 9003},
      {.name = "publication",
       .twin = failed_twin,
       .note = {.id = "twin",
                .status = NoteStatus::scheduled,
                .scheduled_at = "2020-01-01T09:00:00Z",
                .substack_id = 9002}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(queue());
    fs::remove_all(data_dir() / "archive");
    substack.drafts = {{9001, {"{}", "2030-01-01T09:00:00.000Z"}},
                       {9002, {"{}", "2030-01-01T09:00:00.000Z"}}};
    substack.faults = c.faults;
    rig.app.LAST_RECONCILE_SECS = c.reconcile ? 0 : std::numeric_limits<std::uint64_t>::max() / 2;
    write({.id = "twin", .file = "a.md"});
    write({.id = "twin", .file = "b.md"});
    const auto order = quenlark_core::list_notes_with_paths().value();
    auto twin = c.twin, mine = c.note;
    twin.file = order[0].path.filename();
    mine.file = order[1].path.filename();
    write(twin);
    write(mine);
    const auto twin_text = read_file(order[0].path);

    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    EXPECT_EQ(read_file(order[0].path), twin_text);
    if (!c.status) {
      EXPECT_FALSE(fs::exists(order[1].path));
      continue;
    }
    const auto after = quenlark_core::parse_note(read_file(order[1].path), "").value().frontmatter;
    EXPECT_EQ(after.status, *c.status);
    EXPECT_EQ(after.substackId, c.substack_id);
    EXPECT_EQ(after.error, c.error);
  }
}

TEST_F(Scheduler, StaleIntermediateStatesReturnToPendingForTheNextCheck) {
  write({.id = "s1", .status = NoteStatus::scheduling, .age = 31min});
  write({.id = "p1", .status = NoteStatus::posting, .age = 31min});
  write({.id = "s2", .status = NoteStatus::scheduling, .age = 29min});
  // Its age is read from the file under its own name, not under the text that name shows as.
  write({.id = "raw", .status = NoteStatus::scheduling, .age = 31min, .file = "raw\xFF.md"});
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(note("s1")->frontmatter.status, NoteStatus::pending);
  EXPECT_EQ(note("p1")->frontmatter.status, NoteStatus::pending);
  EXPECT_EQ(note("s2")->frontmatter.status, NoteStatus::scheduling);
  EXPECT_EQ(note("raw")->frontmatter.status, NoteStatus::pending);
  EXPECT_TRUE(substack.drafts.empty());  // listed as it was: not submitted in this check
  auto texts = activity_texts();
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"Recovered stale posting: \"Note p1\"",
                                             "Recovered stale scheduling: \"Note raw\"",
                                             "Recovered stale scheduling: \"Note s1\""}));
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.drafts.size(), 3u);
}

TEST_F(Scheduler, ChangeSyncWaitsTwoSecondsAfterTheLastWrite) {
  const std::string at = "2030-01-01T09:00:00Z";
  write({.id = "a",
         .status = NoteStatus::scheduled,
         .scheduled_at = at,
         .body = "Edited *now*",
         .substack_id = 7,
         .content_hash = quenlark_core::compute_content_hash("Old", at),
         .age = 1s});
  substack.drafts[7] = {"{}", "2030-01-01T09:00:00.000Z"};
  rig.app.LAST_RECONCILE_SECS = std::numeric_limits<std::uint64_t>::max() / 2;  // no reconciliation here
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("PATCH"), 0u);

  set_age(queue() / "a.md", 3s);
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("PATCH /api/v1/feed/comment/7"), 1u);
  EXPECT_EQ(substack.drafts.at(7).body, scheduler::markdown_to_prosemirror("Edited *now*").dump());
  EXPECT_EQ(note("a")->frontmatter.contentHash, quenlark_core::compute_content_hash("Edited *now*", at));
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Synced: \"Edited *now*\""}));

  set_age(queue() / "a.md", 10s);
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("PATCH"), 1u);  // hash matches now
}

TEST_F(Scheduler, ChangeSyncFailuresLeaveTheNoteForTheNextCheck) {
  struct Case {
    std::string scheduled_at;
    std::optional<Response> fault;
    std::vector<std::string> activity;
  };
  const std::vector<Case> cases = {
      {"tomorrow", std::nullopt, {}},
      {"2030-01-01T09:00:00Z", Response{500, "down"}, {"Sync failed \"Note a\": API error: 500:down"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scheduled_at);
    (void)quenlark_core::clear_activity_log();
    write({.id = "a",
           .status = NoteStatus::scheduled,
           .scheduled_at = c.scheduled_at,
           .substack_id = 7,
           .age = 10s});
    substack.faults.clear();
    if (c.fault) substack.faults["PATCH"] = *c.fault;
    rig.app.LAST_RECONCILE_SECS = std::numeric_limits<std::uint64_t>::max() / 2;
    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    EXPECT_EQ(note("a")->frontmatter.contentHash, std::nullopt);
    EXPECT_EQ(note("a")->frontmatter.status, NoteStatus::scheduled);
    EXPECT_EQ(activity_texts(), c.activity);
  }
}

TEST_F(Scheduler, OnlyTheFirstScheduledNoteIsExaminedForChanges) {
  write({.id = "a", .status = NoteStatus::scheduled, .substack_id = 7, .age = 10s});
  write({.id = "b", .status = NoteStatus::scheduled, .substack_id = 8, .age = 10s});
  substack.drafts[7] = substack.drafts[8] = {"{}", "x"};
  rig.app.LAST_RECONCILE_SECS = std::numeric_limits<std::uint64_t>::max() / 2;
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("PATCH"), 1u);  // neither has a hash; only the first in directory order syncs
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("PATCH"), 1u);  // the first is in step now and still the only one examined
}

TEST_F(Scheduler, ReconciliationRequeuesMissingDraftsOncePerTenMinutes) {
  const auto at = [&](std::chrono::seconds from_now) {
    return quenlark_core::format_rfc3339(
        {std::chrono::time_point_cast<std::chrono::nanoseconds>(rig.clock.now() + from_now),
         std::chrono::seconds{0}});
  };
  const auto tomorrow = at(24h);
  const auto hash_of = [](const std::string &body, const std::string &when) {
    return quenlark_core::compute_content_hash(body, when);
  };
  write({.id = "kept",
         .status = NoteStatus::scheduled,
         .scheduled_at = tomorrow,
         .body = "kept",
         .substack_id = 7,
         .content_hash = hash_of("kept", tomorrow)});
  write({.id = "gone",
         .status = NoteStatus::scheduled,
         .scheduled_at = tomorrow,
         .body = "gone",
         .substack_id = 8,
         .content_hash = hash_of("gone", tomorrow)});
  // Past its time plus five minutes, a missing draft has become a published note: publish detection's.
  write({.id = "due",
         .status = NoteStatus::scheduled,
         .scheduled_at = at(-6min),
         .body = "due",
         .substack_id = 9,
         .content_hash = hash_of("due", at(-6min))});
  // Substack has just published it and lists its draft no more; publish detection takes it in three
  // minutes. Requeued, it would be posted a second time.
  write({.id = "just",
         .status = NoteStatus::scheduled,
         .scheduled_at = at(-2min),
         .body = "just",
         .substack_id = 10,
         .content_hash = hash_of("just", at(-2min))});
  substack.drafts[7] = {"{}", tomorrow};

  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(note("kept")->frontmatter.status, NoteStatus::scheduled);
  EXPECT_EQ(note("just")->frontmatter.status, NoteStatus::scheduled);
  EXPECT_FALSE(note("due"));
  EXPECT_EQ(quenlark_core::list_archived_notes().value().size(), 1u);
  const auto gone = note("gone").value();
  EXPECT_EQ(gone.frontmatter.status, NoteStatus::pending);
  EXPECT_EQ(gone.frontmatter.substackId, 8);  // kept: the resubmission tries to update it first
  const auto texts = activity_texts();
  EXPECT_EQ(std::ranges::count_if(texts, [](const auto &t) { return t.starts_with("Draft missing"); }), 1);
  EXPECT_EQ(texts.front(), "Draft missing on Substack, requeued: \"gone\"");
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(rig.clock.now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(rig.app.LAST_RECONCILE_SECS.load()), static_cast<double>(secs), 60.0);

  // Within ten minutes: no second listing. The requeued note is resubmitted, its old draft gone: created
  // anew.
  rig.clock.advance(5min);
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("GET /api/v1/feed/drafts"), 1u);
  EXPECT_EQ(substack.count("PATCH /api/v1/feed/comment/8"), 1u);
  EXPECT_EQ(note("gone")->frontmatter.substackId, 1000);
  EXPECT_EQ(note("gone")->frontmatter.status, NoteStatus::scheduled);
}

TEST_F(Scheduler, ReconciliationFailuresChangeNoNote) {
  struct Case {
    std::string name;
    std::optional<Response> fault;  // none: Substack lists no drafts at all
  };
  const std::vector<Case> cases = {
      {"empty list", std::nullopt},
      {"failed listing", Response{500, "x"}},
      {"answer that is not JSON", Response{200, "<html>maintenance</html>"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rig.app.LAST_RECONCILE_SECS = 0;
    write({.id = "a",
           .status = NoteStatus::scheduled,
           .substack_id = 8,
           .content_hash = quenlark_core::compute_content_hash("Note a", "2030-01-01T09:00:00Z")});
    substack.drafts.clear();
    substack.faults.clear();
    if (c.fault) substack.faults["GET /api/v1/feed/drafts"] = *c.fault;
    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    EXPECT_EQ(note("a")->frontmatter.status, NoteStatus::scheduled);
    EXPECT_GT(rig.app.LAST_RECONCILE_SECS.load(), 0u);  // a failed attempt waits its ten minutes too
  }
}

// A listing that never ends is a failed listing to the reconciliation: the check goes on, and its window
// label is free again for what comes after.
TEST_F(Scheduler, ReconciliationEndsAtACursorThatComesBack) {
  rig.app.LAST_RECONCILE_SECS = 0;
  write({.id = "a",
         .status = NoteStatus::scheduled,
         .substack_id = 8,
         .content_hash = quenlark_core::compute_content_hash("Note a", "2030-01-01T09:00:00Z")});
  substack.drafts[5] = {"{}", "2030-01-01T09:00:00Z"};
  substack.endless_listing = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(substack.listing_pages, 2u);
  EXPECT_NE(err.find("[scheduler] Draft reconciliation failed: Failed to list drafts: cursor \"again\" came "
                     "back on page 2\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(note("a")->frontmatter.status, NoteStatus::scheduled);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"queue-updated null"}));
}

// ---- publish detection ----

TEST_F(Scheduler, PublishesNotesFiveMinutesPastTheirTime) {
  const auto ago = [&](std::chrono::minutes m) {
    return quenlark_core::format_rfc3339(
        {std::chrono::time_point_cast<std::chrono::nanoseconds>(rig.clock.now() - m),
         std::chrono::seconds{0}});
  };
  rig.app.LAST_RECONCILE_SECS = std::numeric_limits<std::uint64_t>::max() / 2;
  write({.id = "four",
         .status = NoteStatus::scheduled,
         .scheduled_at = ago(4min),
         .body = "four",
         .substack_id = 41,
         .content_hash = quenlark_core::compute_content_hash("four", ago(4min))});
  write({.id = "six",
         .status = NoteStatus::scheduled,
         .scheduled_at = ago(6min),
         .body = "six",
         .substack_id = 61});
  write({.id = "zero",
         .status = NoteStatus::scheduled,
         .scheduled_at = ago(7min),
         .body = "zero",
         .substack_id = 0});
  write(
      {.id = "wait", .status = NoteStatus::pending, .scheduled_at = "2030-01-01T09:00:00Z", .body = "wait"});
  substack.faults["POST /api/v1/comment/61/reaction"] = Response{500, "no"};
  substack.faults["POST /api/v1/comment/draft"] = Response{500, "later"};  // keeps "wait" pending

  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(note("four")->frontmatter.status, NoteStatus::scheduled);
  EXPECT_FALSE(note("six"));
  EXPECT_FALSE(note("zero"));
  const auto archived = quenlark_core::list_archived_notes().value();
  ASSERT_EQ(archived.size(), 2u);
  for (const auto &n : archived) {
    EXPECT_EQ(n.frontmatter.status, NoteStatus::posted);
    EXPECT_TRUE(n.frontmatter.postedAt);
  }
  EXPECT_EQ(substack.count("POST /api/v1/comment/61/reaction"), 1u);
  EXPECT_EQ(substack.count("POST /api/v1/comment/0/reaction"), 0u);  // no like below id 1

  const auto texts = activity_texts();
  EXPECT_NE(std::ranges::find(texts, "Auto-like failed: API error: 500:no"), texts.end());
  EXPECT_NE(std::ranges::find(texts, "Published: \"six\""), texts.end());
  EXPECT_NE(std::ranges::find(texts, "Published: \"zero\""), texts.end());

  // The failed pending note counts no more; "four" is still scheduled.
  auto notes = rig.fake.notifications();
  std::erase_if(notes, [](const auto &n) { return n.title == "Note failed"; });
  ASSERT_EQ(notes.size(), 2u);
  // Counted after each publication: the other published note still counts for the first.
  EXPECT_EQ(notes[0].title, "Note published (2 remaining)");
  EXPECT_EQ(notes[1].title, "Note published (1 remaining)");
  std::vector<std::string> bodies = {notes[0].body, notes[1].body};
  std::ranges::sort(bodies);
  EXPECT_EQ(bodies, (std::vector<std::string>{"six", "zero"}));
}

TEST_F(Scheduler, LastPublishedNoteSaysNothingRemains) {
  write({.id = "a",
         .status = NoteStatus::scheduled,
         .scheduled_at = "2020-01-01T09:00:00Z",
         .body = std::string(150, 'x'),
         .substack_id = 5});
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  ASSERT_EQ(rig.fake.notifications().size(), 1u);
  EXPECT_EQ(rig.fake.notifications()[0].title, "Note published");
  EXPECT_EQ(rig.fake.notifications()[0].body, std::string(97, 'x') + "...");
  EXPECT_TRUE(fs::exists(data_dir() / "archive" / "2025-06" / "a.md"));  // the virtual clock's month
}

// An offset-less scheduledAt is sent to Substack as the machine's local time, so it is due, and its draft
// gone for good, at that local time: in a zone east of UTC (a UTC reading is hours late) and west of it
// (hours early). Also run with TZ set to Asia/Tokyo and America/New_York.
TEST_F(Scheduler, ZoneOffsetLessTimesAreDueWhenTheirTriggerIs) {
  const auto local_text = [&](std::chrono::seconds from_now) {
    const auto at = std::chrono::floor<std::chrono::seconds>(rig.clock.now() + from_now);
    return quenlark_core::format_rfc3339(quenlark_core::to_local(at)).substr(0, 19);  // no offset
  };
  struct Case {
    std::string id;
    std::chrono::seconds from_now;
    bool draft_listed;
    bool published;  // else still scheduled
  };
  const std::vector<Case> cases = {
      {"two-hours-ago", -2h, false, true},  // published, not requeued
      {"six-minutes-ago", -6min, true, true},
      {"two-minutes-ago", -2min, false, false},  // Substack has just published it: not requeued
      {"in-an-hour", 1h, true, false},
  };
  substack.drafts[1] = {"{}", "2030-01-01T09:00:00.000Z"};  // the list is never empty
  for (const auto &c : cases) {
    const auto at = local_text(c.from_now);
    write({.id = c.id,
           .status = NoteStatus::scheduled,
           .scheduled_at = at,
           .body = c.id,
           .substack_id = 100 + c.from_now.count(),
           .content_hash = quenlark_core::compute_content_hash(c.id, at)});
    if (c.draft_listed) substack.drafts[100 + c.from_now.count()] = {"{}", at};
  }
  ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
  EXPECT_EQ(substack.count("GET /api/v1/feed/drafts"), 1u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    const auto left = note(c.id);
    if (c.published) {
      EXPECT_FALSE(left);
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->frontmatter.status, NoteStatus::scheduled);
    }
  }
  EXPECT_EQ(quenlark_core::list_archived_notes().value().size(), 2u);
  EXPECT_EQ(substack.count("POST /api/v1/comment/draft"), 0u);  // nothing requeued and posted again
}

// ---- the timer and the command ----

TEST_F(Scheduler, FailedCheckIsReportedByTheTimerButNotByTheCommand) {
  write_file(queue(), "not a folder");
  const auto failed = scheduler::trigger_check_queue(rig.app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(rig.fake.events().empty());
  EXPECT_FALSE(rig.app.CHECK_IN_PROGRESS);

  testing::internal::CaptureStderr();
  scheduler::timer_tick(rig.app);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Queue check failed: " + failed.error() + "\n");
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Queue check failed: " + failed.error()}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"queue-updated null"}));
  EXPECT_FALSE(rig.app.CHECK_IN_PROGRESS);
}

TEST_F(Scheduler, ARunningCheckIsNeitherRepeatedNorAwaited) {
  write({.id = "a"});
  rig.app.CHECK_IN_PROGRESS = true;
  EXPECT_TRUE(scheduler::trigger_check_queue(rig.app));
  scheduler::timer_tick(rig.app);
  EXPECT_TRUE(substack.calls.empty());
  EXPECT_TRUE(rig.fake.events().empty());
  EXPECT_TRUE(rig.app.CHECK_IN_PROGRESS);  // still the running check's
}

TEST_F(Scheduler, TimerChecksSixtySecondsApart) {
  struct Stop {};
  write({.id = "a"});
  std::vector<std::chrono::milliseconds> waits;
  int minutes = 0;
  rig.clock.on_sleep([&](auto) {
    const auto sleeps = rig.clock.sleeps();
    if (sleeps.back() == 60s && ++minutes == 2) throw Stop{};
  });
  EXPECT_THROW(scheduler::start_scheduler(rig.app), Stop);
  EXPECT_EQ(rig.clock.sleeps().front(), 60s);  // nothing before the first minute
  EXPECT_EQ(substack.count("POST /api/v1/comment/draft"), 1u);
}

// ---- submission and its failures ----

TEST_F(Scheduler, SessionFailuresFailTheNoteBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::optional<std::string> session;
    int check_status;
    std::string error;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no session",
       std::nullopt,
       200,
       "Not authenticated — please log in to Substack",
       {"queue-updated null"}},
      {"rejected session",
       "sid",
       401,
       "Authentication expired",
       {"auth-changed false", "queue-updated null"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    (void)quenlark_core::clear_activity_log();
    write({.id = "a", .body = "Hello there"});
    (void)state.set(c.session);
    https.answer(c.check_status);
    scheduler::submit_note(rig.app, listed("a"));
    const auto failed = note("a").value();
    EXPECT_EQ(failed.frontmatter.status, NoteStatus::failed);
    EXPECT_EQ(failed.frontmatter.error, c.error);
    EXPECT_EQ(state.get().value(), c.session);  // a rejected check keeps the value
    EXPECT_EQ(rig.fake.notifications().back(), (shell::FakeShell::Notification{"Note failed", c.error}));
    EXPECT_EQ(activity_texts().back(), "Failed \"Hello there\": " + c.error);
    EXPECT_TRUE(substack.calls.empty());
  }
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"queue-updated null", "auth-changed false", "queue-updated null"}));
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Auth expired — need re-login",
                                                        "Failed \"Hello there\": Authentication expired"}));
}

TEST_F(Scheduler, DraftErrorsThatReadAsAnEndedSessionEmptyIt) {
  struct Case {
    Response fault;
    std::string error;
    bool ended;
  };
  const std::vector<Case> cases = {
      {{401, "{}"}, "API error: 401:{}", true},
      {{400, "go to /sign_in"}, "API error: 400:go to /sign_in", true},
      {{403, "{\"error\":\"forbidden\"}"}, "API error: 403:{\"error\":\"forbidden\"}", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    (void)state.set(std::string("sid"));
    write({.id = "a"});
    substack.faults["POST /api/v1/comment/draft"] = c.fault;
    const auto events_before = rig.fake.events().size();
    scheduler::submit_note(rig.app, listed("a"));
    EXPECT_EQ(note("a")->frontmatter.status, NoteStatus::failed);
    EXPECT_EQ(note("a")->frontmatter.error, c.error);
    EXPECT_EQ(state.get().value().has_value(), !c.ended);
    const auto events = rig.fake.events();
    const bool told = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                                  [](const auto &e) { return e.name == "auth-changed"; });
    EXPECT_EQ(told, c.ended);
    const auto shown = rig.fake.notifications().back();
    if (c.ended)
      EXPECT_EQ(shown, (shell::FakeShell::Notification{"Session expired",
                                                       "Open Quenlark and log in to Substack again"}));
    else
      EXPECT_EQ(shown, (shell::FakeShell::Notification{"Note failed", c.error}));
  }
}

TEST_F(Scheduler, AVanishedDraftIsCreatedAnew) {
  write({.id = "a", .substack_id = 77});
  testing::internal::CaptureStderr();
  scheduler::submit_note(rig.app, listed("a"));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[scheduler] update_draft failed, falling through to create: API error: 404:"),
            std::string::npos);
  EXPECT_EQ(note("a")->frontmatter.status, NoteStatus::scheduled);
  EXPECT_EQ(note("a")->frontmatter.substackId, 1000);

  write({.id = "b", .substack_id = 1000});  // its draft exists: updated in place
  scheduler::submit_note(rig.app, listed("b"));
  EXPECT_EQ(note("b")->frontmatter.substackId, 1000);
  EXPECT_EQ(activity_texts().back(), "Scheduled (updated): \"Note b\"");
}

TEST_F(Scheduler, UnreadableMediaOrTimeFailsAfterScheduling) {
  struct Case {
    NoteSpec spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.id = "m", .substack_id = 3, .media = {"missing.png"}}, "Failed to read media "},
      // Named by an assistant: neither an endless device nor a FIFO may hang the check or fill memory.
      {{.id = "z", .media = {"/dev/zero"}}, "Failed to read media /dev/zero: Not a regular file"},
      {{.id = "f", .media = {"pipe.png"}}, "Failed to read media "},
      {{.id = "t", .scheduled_at = "tomorrow"}, "Cannot parse scheduledAt: tomorrow"},
  };
  fs::create_directories(queue());
  ASSERT_EQ(::mkfifo((queue() / "pipe.png").c_str(), 0600), 0);
  for (const auto &c : cases) {
    write(c.spec);
    scheduler::submit_note(rig.app, listed(c.spec.id));
    const auto failed = note(c.spec.id).value();
    EXPECT_EQ(failed.frontmatter.status, NoteStatus::failed);
    EXPECT_TRUE(failed.frontmatter.error->starts_with(c.error)) << *failed.frontmatter.error;
    const auto texts = activity_texts();
    EXPECT_EQ(texts[texts.size() - 2], "Scheduling \"Note " + c.spec.id + "\"...");
  }
  EXPECT_TRUE(substack.calls.empty());  // a note with media never tries the update
}

// The tool server deletes a note that is not yet scheduled at once. A draft made for it meanwhile would
// publish a note its writer took back.
TEST_F(Scheduler, NoteRemovedWhileItsDraftIsMadeLeavesNoDraft) {
  write({.id = "a"});
  substack.on_create = [&] { fs::remove(queue() / "a.md"); };
  scheduler::submit_note(rig.app, listed("a"));
  EXPECT_FALSE(fs::exists(queue() / "a.md"));
  EXPECT_TRUE(substack.drafts.empty());
  EXPECT_EQ(substack.count("DELETE /api/v1/comment/1000"), 1u);
}

// ---- requests whose answer never came ----

// A create that got no answer may have made its draft. The drafts listing tells: the draft with the note's
// trigger time and words is the note's; without one the note fails; without a listing it stays
// "scheduling", its error saying why, and the next check settles it. Never a second draft.
TEST_F(Scheduler, ACreateWithoutAnswerIsSettledByTheDraftsListing) {
  const std::string body = "First line\n\nSecond *line*";
  struct Case {
    std::string what;
    bool made;                // the request reached Substack and made the draft
    bool listing_fails;       // in the submitting check; the next check lists
    NoteStatus after_submit;  // then, after the next check:
    NoteStatus after_check;
  };
  const std::vector<Case> cases = {
      {"made, listed at once", true, false, NoteStatus::scheduled, NoteStatus::scheduled},
      {"never made", false, false, NoteStatus::failed, NoteStatus::failed},
      {"made, listed a check later", true, true, NoteStatus::scheduling, NoteStatus::scheduled},
      {"never made, listed a check later", false, true, NoteStatus::scheduling, NoteStatus::failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(queue());
    substack = FakeSubstack{};
    // A draft of another note at the same time with other words, and one with the same words at another
    // time, are not this note's.
    substack.drafts[1] = {scheduler::markdown_to_prosemirror("Other").dump(), "2030-01-01T09:00:00.000Z"};
    substack.drafts[2] = {scheduler::markdown_to_prosemirror(body).dump(), "2030-01-01T09:30:00.000Z"};
    write({.id = "a", .scheduled_at = "2030-01-01T10:00:00+01:00", .body = body});
    substack.unanswered_creates = 1;
    substack.lost_on_the_way = !c.made;
    if (c.listing_fails) substack.faults["GET /api/v1/feed/drafts"] = Response{500, "down"};
    scheduler::submit_note(rig.app, listed("a"));
    auto now = note("a").value().frontmatter;
    EXPECT_EQ(now.status, c.after_submit);
    if (c.after_submit != NoteStatus::scheduled)
      EXPECT_EQ(now.error, "Request timed out \u2014 no response from webview");

    substack.faults.clear();
    ASSERT_TRUE(scheduler::do_check_queue_inner(rig.app));
    now = note("a").value().frontmatter;
    EXPECT_EQ(now.status, c.after_check);
    EXPECT_EQ(substack.count("POST /api/v1/comment/draft"), 1u);
    EXPECT_EQ(substack.drafts.size(), c.made ? 3u : 2u);
    if (c.after_check == NoteStatus::scheduled) {
      EXPECT_EQ(now.substackId, 1000);
      EXPECT_FALSE(now.error);
      EXPECT_EQ(now.contentHash, quenlark_core::compute_content_hash(body, "2030-01-01T10:00:00+01:00"));
      EXPECT_EQ(activity_texts().back(), "Scheduled: \"First line Second *line*\"");
    }
  }
}

// A retry (the tool server sets any note to "pending" and drops its error) of a note whose create went
// unanswered and could not be settled: the next submission looks in the listing before it creates.
TEST_F(Scheduler, ARetryOfAnUnsettledNoteLooksForItsDraftFirst) {
  struct Case {
    std::string what;
    bool made;
    bool listing_fails_again;
    NoteStatus after;
    std::size_t creates;
  };
  const std::vector<Case> cases = {
      {"made: adopted", true, false, NoteStatus::scheduled, 1},
      {"never made: created now", false, false, NoteStatus::scheduled, 2},
      {"still no listing: no create", true, true, NoteStatus::scheduling, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(queue());
    substack = FakeSubstack{};
    write({.id = "a", .body = "Once only"});
    substack.unanswered_creates = 1;
    substack.lost_on_the_way = !c.made;
    substack.faults["GET /api/v1/feed/drafts"] = Response{500, "down"};
    scheduler::submit_note(rig.app, listed("a"));
    ASSERT_EQ(note("a").value().frontmatter.status, NoteStatus::scheduling);

    ASSERT_TRUE(quenlark_core::set_note_status("a", NoteStatus::pending, std::nullopt));
    if (!c.listing_fails_again) substack.faults.clear();
    scheduler::submit_note(rig.app, listed("a"));
    const auto now = note("a").value().frontmatter;
    EXPECT_EQ(now.status, c.after);
    EXPECT_EQ(substack.count("POST /api/v1/comment/draft"), c.creates);
    EXPECT_EQ(substack.drafts.size(), 1u);
    if (c.after == NoteStatus::scheduled) EXPECT_EQ(now.substackId, substack.drafts.begin()->first);
    if (c.after == NoteStatus::scheduling)
      EXPECT_EQ(now.error, "Request timed out \u2014 no response from webview");
  }
}

// An update that got no answer leaves the draft in place, changed or not: the note keeps it, and its old
// hash, so the change sync sends the text again rather than a create making a second draft.
TEST_F(Scheduler, AnUpdateWithoutAnswerKeepsTheDraft) {
  substack.drafts[1000] = {"{}", "2030-01-01T09:00:00.000Z"};
  write({.id = "a",
         .status = NoteStatus::scheduling,
         .body = "New words",
         .substack_id = 1000,
         .content_hash = "old"});
  substack.unanswered_updates = 1;
  scheduler::submit_note(rig.app, listed("a"));
  const auto now = note("a").value().frontmatter;
  EXPECT_EQ(now.status, NoteStatus::scheduled);
  EXPECT_EQ(now.substackId, 1000);
  EXPECT_EQ(now.contentHash, "old");
  EXPECT_EQ(substack.count("POST"), 0u);
  EXPECT_EQ(substack.drafts.size(), 1u);
}

TEST(MadeDraft, TheDraftWithTheNotesTimeAndWords) {
  const json doc = scheduler::markdown_to_prosemirror("Hello *there*\n\none bold**er**\ntwo");
  const auto draft = [](std::int64_t id, std::string body, std::optional<std::string> at) {
    return substack::SubstackDraft{.id = id, .body = std::move(body), .trigger_at = std::move(at)};
  };
  struct Case {
    std::string what;
    substack::SubstackDraft listed;
    std::set<std::int64_t> taken;
    bool found;
  };
  const std::vector<Case> cases = {
      {"same instant and words",
       draft(5, "Hello there\n\none bolder\ntwo", "2030-01-01T09:00:00.000Z"),
       {},
       true},
      {"the instant in another form",
       draft(5, "Hello there one bolder two", "2030-01-01T10:00:00+01:00"),
       {},
       true},
      {"blanks and line breaks differ",
       draft(5, " Hello  there\n\none bolder\ttwo ", "2030-01-01T09:00:00Z"),
       {},
       true},
      {"a word parted", draft(5, "Hello there one bold er two", "2030-01-01T09:00:00Z"), {}, false},
      {"a millisecond apart", draft(5, "Hello there one bolder two", "2030-01-01T09:00:00.001Z"), {}, false},
      {"other words", draft(5, "Hello there one bolder", "2030-01-01T09:00:00Z"), {}, false},
      {"no trigger time", draft(5, "Hello there one bolder two", std::nullopt), {}, false},
      {"a draft a note holds", draft(5, "Hello there one bolder two", "2030-01-01T09:00:00Z"), {5}, false},
  };
  for (const auto &c : cases) {
    const auto found = scheduler::find_made_draft({c.listed}, doc, "2030-01-01T09:00:00.000Z", c.taken);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
  }
  for (const std::string error :
       {"Request timed out \u2014 no response from webview", "Image upload timed out at stage: uploading",
        "Parse draft response: x", "No id in draft response: {}"})
    EXPECT_TRUE(scheduler::draft_may_exist(error)) << error;
  for (const std::string error :
       {"API error: 500:down", "Request not sent \u2014 the Substack page did not load",
        "Failed to create poster webview: gone"})
    EXPECT_FALSE(scheduler::draft_may_exist(error)) << error;
}

// ---- recovery ----

TEST_F(Scheduler, RecoveryWritesTheDraftsNoNoteRefersTo) {
  write({.id = "local", .status = NoteStatus::scheduled, .substack_id = 1});
  write({.id = "other", .status = NoteStatus::failed, .substack_id = 2});
  substack.drafts[1] = {"{}", "2030-01-01T09:00:00.000Z"};
  substack.drafts[-5] = {"{}", "2030-02-01T10:00:00.000Z"};
  substack.drafts[9] = {"{}", ""};
  const auto fetch = [&](const Request &r) -> std::optional<Response> {
    if (!r.path.starts_with("/api/v1/feed/drafts")) return substack.answer(r);
    substack.calls.push_back("GET drafts");
    return Response{200, R"({"drafts":[{"id":1,"body":"kept","trigger_at":"2030-01-01T09:00:00.000Z"},
      {"id":-5,"body":"  Back *again*\n---\nmore ","trigger_at":"2030-02-01T10:00:00.000Z"},
      {"id":9,"body":"no time"}]})"};
  };
  fake_page::Server listing(rig.fake, "poster", fetch);
  pin_clock(std::chrono::nanoseconds{1'750'000'000'123'000'000});

  const auto summary = scheduler::recover_from_substack(rig.app);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Recovered 1 drafts from Substack (2 already local)");
  const std::uint32_t id = static_cast<std::uint32_t>(1'750'000'000'123'000'000ULL);
  char name[9];
  std::snprintf(name, sizeof name, "%08x", id);
  const auto text = read_file(queue() / (std::string(name) + ".md"));
  EXPECT_EQ(text, std::string("---\nid: ") + name +
                      "\nscheduledAt: 2030-02-01T10:00:00.000Z\nstatus: scheduled\nmedia: []\n"
                      "createdAt: 2025-06-15T15:06:40.123+00:00\nsubstackId: -5\ncontentHash: \"" +
                      quenlark_core::compute_content_hash("  Back *again*\n---\nmore ",
                                                          "2030-02-01T10:00:00.000Z") +
                      "\"\n---\n\n  Back *again*\n---\nmore \n");
  const auto back = note(name).value();
  EXPECT_EQ(back.content, "Back *again*\n---\nmore");
  EXPECT_EQ(back.frontmatter.substackId, -5);
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{*summary}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"queue-updated null"}));

  EXPECT_EQ(scheduler::recover_from_substack(rig.app).value(),
            "Recovered 0 drafts from Substack (3 already local)");
}

// A recovered note's name comes from the clock; a name already taken (a note written a moment ago) is kept
// and the next id is used.
TEST_F(Scheduler, RecoveryNeverReplacesANote) {
  pin_clock(std::chrono::nanoseconds{0x1234'0000'0010});
  write({.id = "00000010", .body = "mine"});
  fake_page::Server listing(rig.fake, "poster", [](const Request &) {
    return Response{200, R"({"drafts":[{"id":4,"body":"theirs","trigger_at":"2030-01-01T09:00:00Z"}]})"};
  });
  ASSERT_TRUE(scheduler::recover_from_substack(rig.app));
  EXPECT_EQ(note("00000010")->content, "mine");
  EXPECT_EQ(note("00000011")->content, "theirs");
}

// A listing that shifts while it is read names a draft at the end of one page and again at the start of the
// next, also a draft that a local note refers to.
TEST_F(Scheduler, RecoveryWritesADraftListedOnTwoPagesOnce) {
  write({.id = "local", .status = NoteStatus::scheduled, .substack_id = 1});
  const auto item = [](int id) {
    return json{{"id", id}, {"body", "draft " + std::to_string(id)}, {"trigger_at", "2030-01-01T09:00:00Z"}};
  };
  fake_page::Server listing(rig.fake, "poster", [&](const Request &r) {
    if (r.path == "/api/v1/feed/drafts?limit=50")
      return Response{
          200, json{{"drafts", {item(1), item(2), item(3)}}, {"hasMore", true}, {"nextCursor", "p2"}}.dump()};
    return Response{200, json{{"drafts", {item(3), item(1), item(4)}}, {"hasMore", false}}.dump()};
  });
  const auto summary = scheduler::recover_from_substack(rig.app);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Recovered 3 drafts from Substack (1 already local)");
  std::multiset<std::int64_t> ids;
  for (const auto &n : quenlark_core::list_notes().value()) ids.insert(n.frontmatter.substackId.value());
  EXPECT_EQ(ids, (std::multiset<std::int64_t>{1, 2, 3, 4}));
}

// Any of the notes a queue listing could not read may refer to one of the drafts.
TEST_F(Scheduler, RecoveryWritesNothingBesideAQueueItCannotList) {
  struct Case {
    std::string what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"a note file that is not UTF-8", [&] { write_file(queue() / "bad.md", "---\nid: bad\xff\n---\n"); }},
      {"a folder named like a note file", [&] { fs::create_directories(queue() / "folder.md"); }},
  };
  substack.drafts[1] = {"{}", "2030-01-01T09:00:00Z"};
  substack.drafts[2] = {"{}", "2030-01-02T09:00:00Z"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(queue());
    write({.id = "local", .status = NoteStatus::scheduled, .substack_id = 1});
    c.spoil();
    const auto listing = quenlark_core::list_notes();
    ASSERT_FALSE(listing);
    const auto failed = scheduler::recover_from_substack(rig.app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), listing.error());
    EXPECT_EQ(std::distance(fs::directory_iterator(queue()), fs::directory_iterator()), 2);
  }
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(rig.fake.events().empty());
}

// A note file whose front matter cannot be read is skipped by the listing, yet it may be the note of a
// draft: recovery writes nothing while one such draft is left, and names the file.
TEST_F(Scheduler, RecoveryRefusesBesideANoteFileItCannotRead) {
  write({.id = "local", .status = NoteStatus::scheduled, .substack_id = 1});
  write_file(queue() / "broken.md", "---\nid: broken\nscheduledAt: a: b\n---\n\nMine\n");
  substack.drafts[1] = {"{}", "2030-01-01T09:00:00Z"};
  substack.drafts[2] = {"{}", "2030-01-02T09:00:00Z"};
  const auto refused = scheduler::recover_from_substack(rig.app);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(quenlark_core::path_to_text(queue() / "broken.md")), std::string::npos)
      << refused.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(queue()), fs::directory_iterator()), 2);
  EXPECT_TRUE(activity().empty());

  // With every draft accounted for, the file is in no one's way.
  substack.drafts.erase(2);
  EXPECT_EQ(scheduler::recover_from_substack(rig.app).value(),
            "Recovered 0 drafts from Substack (1 already local)");
}

// The listing takes a request per page. A note withdrawn meanwhile (its draft deleted after the first page
// named it) and a note scheduled meanwhile both keep their drafts; so does a note whose draft request got no
// answer and that is still "scheduling".
TEST_F(Scheduler, RecoveryLeavesTheDraftsOfNotesThatComeAndGoDuringTheListing) {
  write({.id = "withdrawn", .status = NoteStatus::scheduled, .substack_id = 1});
  write({.id = "unsettled",
         .status = NoteStatus::scheduling,
         .scheduled_at = "2030-01-04T09:00:00Z",
         .body = "No answer came"});
  const auto item = [](int id, const std::string &body, const std::string &at) {
    return json{{"id", id}, {"body", body}, {"trigger_at", at}};
  };
  fake_page::Server listing(rig.fake, "poster", [&](const Request &r) {
    if (r.path == "/api/v1/feed/drafts?limit=50")
      return Response{
          200,
          json{{"drafts", {item(1, "one", "2030-01-01T09:00:00Z"), item(2, "two", "2030-01-02T09:00:00Z")}},
               {"hasMore", true},
               {"nextCursor", "p2"}}
              .dump()};
    fs::remove(queue() / "withdrawn.md");
    write({.id = "arrived", .status = NoteStatus::scheduled, .substack_id = 3});
    return Response{200, json{{"drafts",
                               {item(3, "three", "2030-01-03T09:00:00Z"),
                                item(4, "No answer came", "2030-01-04T09:00:00.000Z")}},
                              {"hasMore", false}}
                             .dump()};
  });
  const auto summary = scheduler::recover_from_substack(rig.app);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Recovered 1 drafts from Substack (1 already local)");
  std::multiset<std::string> bodies;
  for (const auto &n : quenlark_core::list_notes().value()) bodies.insert(n.content);
  EXPECT_EQ(bodies, (std::multiset<std::string>{"two", "Note arrived", "No answer came"}));
}

TEST_F(Scheduler, RecoveryErrors) {
  substack.faults["GET"] = Response{500, "down"};
  EXPECT_EQ(scheduler::recover_from_substack(rig.app).error(), "API error: 500:down");
  EXPECT_FALSE(fs::exists(queue()));

  substack.faults.clear();
  substack.drafts[4] = {"{}", "2030-01-01T09:00:00Z"};
  substack.endless_listing = true;
  EXPECT_EQ(scheduler::recover_from_substack(rig.app).error(),
            R"(Failed to list drafts: cursor "again" came back on page 2)");
  EXPECT_EQ(substack.listing_pages, 2u);
  EXPECT_FALSE(fs::exists(queue()));
  substack.endless_listing = false;

  write_file(data_dir(), "a file where the data folder belongs");
  const auto failed = scheduler::recover_from_substack(rig.app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to create queue dir: ")) << failed.error();
}

}  // namespace

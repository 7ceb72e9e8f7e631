/*
 * Finds the user's numeric id and collects the figures of the user's published notes, both through
 * windows that share one label. Each read is split into a function that drives a window and one
 * that only parses text, so the parsing needs no window. The caller hands the id to
 * fetch_note_stats, which runs the script from build_stats_script in the page; the script walks
 * the profile feed and leaves a JSON array in the address fragment. That text is polled for and
 * turned into records by note_stats_from_answer. Failures come back as error text.
 */
#include "substack/stats.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "substack/bridge.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace substack {

using namespace std::chrono_literals;

// Takes the first draft with an integer `user_id` and skips the others:
// {"drafts":[{"user_id":"7"},{"user_id":42}]} gives 42. A root that is no object, or a missing or
// empty list, ends in the same error as a list without a usable id.
std::expected<std::int64_t, std::string> user_id_from_drafts(const std::string &text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("Parse drafts: ") + e.what());
  }
  if (value.is_object()) {
    const auto drafts = value.find("drafts");
    if (drafts != value.end() && drafts->is_array()) {
      for (const auto &item : *drafts) {
        if (!item.is_object()) continue;
        const auto id = item.find("user_id");
        std::int64_t user_id = 0;
        if (id != item.end() && support::read_i64(*id, user_id)) return user_id;
      }
    }
  }
  return std::unexpected(
      std::string("Could not determine user ID — no drafts found. Schedule a note first."));
}

// The script requests at most 20 pages with a limit of 20 items each and stops early when a page
// brings no cursor. The user id needs no escaping, as to_string yields only digits and perhaps a
// minus sign. With an emoji at units 249 and 250, counted from 0, the first cut ends in its lone
// first half and the second cut leaves 249 units. An empty body passes unchanged: charCodeAt(-1)
// gives NaN, which fails both comparisons.
std::string build_stats_script(std::int64_t user_id) {
  // A body is cut at 250 UTF-16 units, but never between the two halves of a character such as an emoji:
  // JSON.stringify would write the lone half as an escape that no UTF-8 text can hold, and the whole answer
  // would be refused.
  return "(async () => {\n"
         "    try {\n"
         "        const notes = [];\n"
         "        let cursor = null;\n"
         "        for (let page = 0; page < 20; page++) {\n"
         "            let url = '/api/v1/reader/feed/profile/" +
         std::to_string(user_id) +
         "?limit=20';\n"
         "            if (cursor) url += '&cursor=' + encodeURIComponent(cursor);\n"
         "            const resp = await fetch(url, { method: 'GET', credentials: 'include' });\n"
         "            if (!resp.ok) {\n"
         "                window.location.hash = '#ERR:' + resp.status + ':stats-fetch-failed';\n"
         "                return;\n"
         "            }\n"
         "            const data = await resp.json();\n"
         "            const items = data.items || [];\n"
         "            for (const item of items) {\n"
         "                if (!item || item.type !== 'comment') continue;\n"
         "                const c = item.comment;\n"
         "                if (!c || typeof c !== 'object' || c.type !== 'feed') continue;\n"
         "                if (!c.id) continue;\n"
         "                let body = (c.body || '').substring(0, 250);\n"
         "                const last = body.charCodeAt(body.length - 1);\n"
         "                if (last >= 0xD800 && last <= 0xDBFF) body = body.substring(0, body.length - 1);\n"
         "                notes.push({\n"
         "                    id: c.id,\n"
         "                    body,\n"
         "                    date: c.date || '',\n"
         "                    likes: c.reaction_count || 0,\n"
         "                    restacks: c.restacks || 0,\n"
         "                    comments: c.children_count || 0,\n"
         "                });\n"
         "            }\n"
         "            cursor = data.nextCursor || null;\n"
         "            if (!cursor) break;\n"
         "        }\n"
         "        window.location.hash = '#OK:' + encodeURIComponent(JSON.stringify(notes));\n"
         "    }" +
         std::string(PAGE_SCRIPT_TAIL);
}

std::expected<std::vector<NoteStats>, std::string> note_stats_from_answer(const std::string &text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("Parse stats JSON: ") + e.what());
  }
  // An empty array is a valid answer and gives an empty list; null or an object is an error.
  if (!value.is_array()) {
    return std::unexpected(std::string("Parse stats JSON: invalid type: ") + value.type_name() +
                           ", expected an array");
  }
  std::vector<NoteStats> notes;
  for (const auto &item : value) {
    if (!item.is_object()) continue;
    NoteStats s;
    const auto id = item.find("id");
    if (id == item.end() || !support::read_i64(*id, s.id)) continue;
    const auto text_of = [&](const char *key, std::string &out) {
      const auto it = item.find(key);
      if (it != item.end() && it->is_string()) out = it->get<std::string>();
    };
    // A figure that is missing, a float or a string becomes 0 and the note stays in the list,
    // whereas an unusable id has already dropped the whole element above.
    const auto int_of = [&](const char *key, std::int64_t &out) {
      const auto it = item.find(key);
      if (it == item.end() || !support::read_i64(*it, out)) out = 0;
    };
    text_of("body", s.body);
    text_of("date", s.date);
    int_of("likes", s.likes);
    int_of("restacks", s.restacks);
    int_of("comments", s.comments);
    notes.push_back(std::move(s));
  }
  return notes;
}

std::expected<std::int64_t, std::string> get_substack_user_id(shell::App &app) {
  support::log_line("[stats] Discovering user ID via drafts...");
  // One draft is enough for user_id_from_drafts, hence the limit of 1; an empty list ends in its
  // "no drafts found" error.
  const auto text =
      webview_request_named(app, STATS_LABEL, "GET", "/api/v1/feed/drafts?limit=1", std::nullopt, 60);
  if (!text) {
    support::log_line("[stats] get_substack_user_id webview failed: " + text.error());
    return std::unexpected(text.error());
  }
  support::log_line("[stats] Got drafts response, parsing...");
  return user_id_from_drafts(*text);
}

namespace {
// Used twice in fetch_note_stats, for the page load and again for the answer, so a slow load takes
// nothing from the script's own 180 polls.
constexpr std::uint32_t STATS_POLLS = 180;
}  // namespace

std::expected<std::vector<NoteStats>, std::string> fetch_note_stats(shell::App &app, std::int64_t user_id) {
  const std::string label(STATS_LABEL);
  PageWindow window(app, label);
  support::log_line("[webview stats-fetcher] opening — " + local_hms(app.clock));

  if (auto opened = window.open(label, 1, 1); !opened) {
    return std::unexpected("Failed to create stats webview: " + opened.error());
  }
  if (!window.wait_for_page(STATS_POLLS)) {
    window.close(200ms);
    return std::unexpected(std::string(PAGE_NOT_LOADED_ERROR));
  }
  if (auto r = window.evaluate(build_stats_script(user_id)); !r) {
    window.close();
    return std::unexpected("Stats JS failed: " + r.error());
  }

  const auto answer = window.poll_for_answer(STATS_POLLS);
  // Closing before the answer is examined lets all three outcomes below share this one call: no
  // answer in time, a failure reported by the script, and the notes' JSON.
  window.close(200ms);

  if (!answer) return std::unexpected(std::string("Stats fetch timed out — no response from webview"));
  if (!answer->ok) return std::unexpected("Stats fetch error: " + answer->text);
  return note_stats_from_answer(answer->text);
}

}  // namespace substack

/*
 * Turns draft operations into JSON requests on the poster window and their answers into ids and
 * lists. Each operation builds its body first, sends it through the bridge and passes on the
 * bridge's error text unchanged. Creating reads the new id from the answer, listing follows
 * cursors from page to page, and the other operations keep only success or failure. No state is
 * kept between calls.
 */
#include "substack/drafts.hpp"

#include <set>

#include "substack/bridge.hpp"
#include "substack/types.hpp"

namespace substack {

namespace {

// Serialising throws on text that is not UTF-8; the exception becomes an error value here, so
// callers need handle only one kind of failure.
std::expected<std::string, std::string> dump(const nlohmann::json &value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("JSON error: ") + e.what());
  }
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string utf8_prefix(const std::string &text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: with a three-byte character at 199 to 201 and a limit of 200, it
  // stops at 199.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Drops the response text of a request whose caller needs only the outcome, and keeps the error.
template <class T>
std::expected<void, std::string> discard(const std::expected<T, std::string> &result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

std::optional<SubstackDraft> draft_from_json(const nlohmann::json &item) {
  if (!item.is_object()) return std::nullopt;
  SubstackDraft draft;
  const auto id = item.find("id");
  // The id is the one required field, since updating and deleting address a draft by it. A missing
  // or non-text body stays empty, and a trigger_at that is null or not text stays unset.
  if (id == item.end() || !support::read_i64(*id, draft.id)) return std::nullopt;
  if (const auto body = item.find("body"); body != item.end() && body->is_string()) {
    draft.body = body->get<std::string>();
  }
  if (const auto at = item.find("trigger_at"); at != item.end() && at->is_string()) {
    draft.trigger_at = at->get<std::string>();
  }
  return draft;
}

std::expected<std::string, std::string> create_body(const nlohmann::json &document,
                                                    const std::string &trigger_at,
                                                    const std::vector<std::string> &attachment_ids) {
  nlohmann::json body = nlohmann::json::object();
  // Without attachments the key is left out altogether, not sent as an empty list.
  if (!attachment_ids.empty()) body["attachmentIds"] = attachment_ids;
  body["bodyJson"] = document;
  body["replyMinimumRole"] = "everyone";
  body["surface"] = "feed";
  body["tabId"] = "for-you";
  body["trigger_at"] = trigger_at;
  return dump(body);
}

std::expected<std::string, std::string> update_body(const nlohmann::json &document,
                                                    const std::string &trigger_at) {
  nlohmann::json body = nlohmann::json::object();
  body["bodyJson"] = document;
  body["replyMinimumRole"] = "everyone";
  body["trigger_at"] = trigger_at;
  return dump(body);
}

std::expected<std::string, std::string> reaction_body() {
  nlohmann::json body = nlohmann::json::object();
  body["publication_id"] = nullptr;
  // The heart U+2764 as its three UTF-8 bytes, so the value does not depend on the encoding of the
  // source file.
  body["reaction"] = "\xE2\x9D\xA4";
  body["tabId"] = "for-you";
  return dump(body);
}

// Called once the request itself has succeeded, so an error here does not prove that no draft was
// created.
std::expected<std::int64_t, std::string> draft_id_from_response(const std::string &text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("Parse draft response: ") + e.what());
  }
  std::int64_t id = 0;
  if (value.is_object()) {
    const auto it = value.find("id");
    if (it != value.end() && support::read_i64(*it, id)) return id;
  }
  return std::unexpected("No id in draft response: " + utf8_prefix(text, 200));
}

std::expected<std::vector<SubstackDraft>, std::string> fetch_drafts(shell::App &app) {
  std::vector<SubstackDraft> drafts;
  std::optional<std::string> cursor;
  // A service that hands out a cursor it has handed out before would keep the listing, and with it the
  // window label every draft operation waits for, going for good.
  std::set<std::string> seen;
  for (std::size_t page_number = 1;; ++page_number) {
    // Checked before the request: a listing that ends on page 20 succeeds, and only a twentieth
    // page that announces another one fails.
    if (page_number > DRAFTS_PAGE_LIMIT)
      return std::unexpected("Failed to list drafts: more than " + std::to_string(DRAFTS_PAGE_LIMIT) +
                             " pages");
    std::string path = "/api/v1/feed/drafts?limit=50";
    if (cursor) path += "&cursor=" + *cursor;
    // Each page is a request of its own that takes and gives up the label's turn, so other
    // requests may run between two pages.
    const auto text = webview_request(app, "GET", path, std::nullopt, 60);
    if (!text) return std::unexpected(text.error());
    nlohmann::json page;
    try {
      page = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception &e) {
      return std::unexpected(std::string("Parse drafts response: ") + e.what());
    }
    if (!page.is_object()) return drafts;
    if (const auto items = page.find("drafts"); items != page.end() && items->is_array()) {
      for (const auto &item : *items) {
        // An item without a usable id is skipped and does not fail the page.
        if (auto draft = draft_from_json(item)) drafts.push_back(std::move(*draft));
      }
    }
    const auto more = page.find("hasMore");
    const auto next = page.find("nextCursor");
    // Going on needs both a true "hasMore" and a text cursor; anything else marks the last page.
    if (more == page.end() || !more->is_boolean() || !more->get<bool>() || next == page.end() ||
        !next->is_string()) {
      return drafts;
    }
    // The cursor just used is stored before the new one is tested, so a page that returns its own
    // cursor is caught at once. With the answers A, B, A, the set holds A and B on page 3, and the
    // second A ends the listing with an error.
    if (cursor) seen.insert(*cursor);
    cursor = next->get<std::string>();
    if (seen.contains(*cursor))
      return std::unexpected("Failed to list drafts: cursor \"" + utf8_prefix(*cursor, 200) +
                             "\" came back on page " + std::to_string(page_number));
  }
}

std::expected<std::int64_t, std::string> create_draft(shell::App &app, const nlohmann::json &document,
                                                      const std::string &trigger_at,
                                                      const std::vector<std::string> &attachment_ids) {
  // The body comes first, so a document that cannot be serialised fails before any window opens.
  const auto body = create_body(document, trigger_at, attachment_ids);
  if (!body) return std::unexpected(body.error());
  const auto text = webview_fetch(app, "/api/v1/comment/draft", *body);
  if (!text) return std::unexpected(text.error());
  return draft_id_from_response(*text);
}

std::expected<void, std::string> update_draft(shell::App &app, std::int64_t draft_id,
                                              const nlohmann::json &document, const std::string &trigger_at) {
  const auto body = update_body(document, trigger_at);
  if (!body) return std::unexpected(body.error());
  return discard(
      webview_request(app, "PATCH", "/api/v1/feed/comment/" + std::to_string(draft_id), *body, 60));
}

std::expected<void, std::string> delete_draft(shell::App &app, std::int64_t draft_id) {
  return discard(
      webview_request(app, "DELETE", "/api/v1/comment/" + std::to_string(draft_id), std::nullopt, 60));
}

// Uses 40 polls, about 20 s for each of the bridge's two waits, where the draft operations use 60.
std::expected<void, std::string> react_to_note(shell::App &app, std::int64_t note_id) {
  const auto body = reaction_body();
  if (!body) return std::unexpected(body.error());
  return discard(
      webview_fetch_with_timeout(app, "/api/v1/comment/" + std::to_string(note_id) + "/reaction", *body, 40));
}

}  // namespace substack

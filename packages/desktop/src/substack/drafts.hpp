#pragma once
// Note drafts on Substack and the heart reaction, each one or more requests through the web-view bridge in
// the window `poster`. Request bodies are JSON objects with their keys in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace substack {

// A draft as Substack lists it.
struct SubstackDraft {
  std::int64_t id = 0;
  std::string body;
  std::optional<std::string> trigger_at;

  bool operator==(const SubstackDraft &) const = default;
};

// One list item; none when its "id" is not an integer that fits a signed 64-bit integer.
std::optional<SubstackDraft> draft_from_json(const nlohmann::json &item);

// The request bodies, compact, keys sorted. They fail with "JSON error: " when the document holds text that
// is not UTF-8.
std::expected<std::string, std::string> create_body(const nlohmann::json &document,
                                                    const std::string &trigger_at,
                                                    const std::vector<std::string> &attachment_ids);
std::expected<std::string, std::string> update_body(const nlohmann::json &document,
                                                    const std::string &trigger_at);
std::expected<std::string, std::string> reaction_body();

// The id of a create answer: "Parse draft response: " / "No id in draft response: " on failure.
std::expected<std::int64_t, std::string> draft_id_from_response(const std::string &text);

// Fifty drafts a page. A page that hands back a cursor of an earlier page ("Failed to list drafts: cursor "C"
// came back on page N") or a listing longer than DRAFTS_PAGE_LIMIT pages fails as a whole, like a failed
// page: a partial list would tell the reconciliation that the drafts it did not reach are gone. Twenty pages
// (1,000 drafts, some two and a half minutes of requests) are far more than anyone keeps scheduled, and bound
// what a service that hands out ever new cursors costs the window label.
inline constexpr std::size_t DRAFTS_PAGE_LIMIT = 20;
std::expected<std::vector<SubstackDraft>, std::string> fetch_drafts(shell::App &app);
std::expected<std::int64_t, std::string> create_draft(shell::App &app, const nlohmann::json &document,
                                                      const std::string &trigger_at,
                                                      const std::vector<std::string> &attachment_ids);
std::expected<void, std::string> update_draft(shell::App &app, std::int64_t draft_id,
                                              const nlohmann::json &document, const std::string &trigger_at);
std::expected<void, std::string> delete_draft(shell::App &app, std::int64_t draft_id);
std::expected<void, std::string> react_to_note(shell::App &app, std::int64_t note_id);

}  // namespace substack

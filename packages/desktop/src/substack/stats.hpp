#pragma once
// The statistics window's two Substack reads, both in off-screen windows labelled `stats-fetcher`: the
// user's id (from the user's own drafts) and the figures of the user's published notes (from the profile
// feed, read page by page by a script in the page).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "substack/types.hpp"

namespace substack {

// The user id of a drafts answer: "Parse drafts: " or the "Could not determine user ID" text on failure.
std::expected<std::int64_t, std::string> user_id_from_drafts(const std::string &text);
// The statistics script for one user.
std::string build_stats_script(std::int64_t user_id);
// The page's answer: a JSON array whose elements become NoteStats; elements without an integer id are
// dropped. "Parse stats JSON: " when the text is not a JSON array.
std::expected<std::vector<NoteStats>, std::string> note_stats_from_answer(const std::string &text);

std::expected<std::int64_t, std::string> get_substack_user_id(shell::App &app);
std::expected<std::vector<NoteStats>, std::string> fetch_note_stats(shell::App &app, std::int64_t user_id);

}  // namespace substack

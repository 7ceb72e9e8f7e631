#pragma once
// Finding the draft a request made when its answer never came back. Such a request may have reached
// Substack all the same: reporting it failed, or sending it again, would leave a second live draft for the
// note, and the note would be published twice.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenlark_core/note.hpp"
#include "substack/drafts.hpp"

namespace scheduler {

// Whether a failed draft request may have made its draft all the same: the request went out and no answer
// came (the bridge's time-out, the upload's), or Substack answered success in a form without a readable id.
bool draft_may_exist(std::string_view error);

// The words of a ProseMirror document's text, joined by single blanks: what its listed draft shows as
// body, whatever line breaks Substack puts between the blocks.
std::string document_words(const nlohmann::json &document);

// The first draft not in `taken` whose trigger time names the instant of `trigger_at` (to the millisecond)
// and whose body has the words of `document`.
std::optional<std::int64_t> find_made_draft(const std::vector<substack::SubstackDraft> &drafts,
                                            const nlohmann::json &document, std::string_view trigger_at,
                                            const std::set<std::int64_t> &taken);

// The same for the draft a request for `note` made: its text and its trigger time. None also where the note's
// time gives no trigger time.
std::optional<std::int64_t> find_made_draft(const std::vector<substack::SubstackDraft> &drafts,
                                            const quenlark_core::NoteFile &note,
                                            const std::set<std::int64_t> &taken);

}  // namespace scheduler

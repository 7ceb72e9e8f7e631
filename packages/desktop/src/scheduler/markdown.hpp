#pragma once
// Note bodies are written in a small Markdown subset; Substack takes a draft's body as a ProseMirror
// document. The conversion is pure and cannot fail: whatever it does not recognise stays text, byte for byte.

#include <nlohmann/json.hpp>
#include <string_view>

namespace scheduler {

// {"attrs": {"schemaVersion": "v1"}, "content": [paragraph or blockquote, ...], "type": "doc"}
nlohmann::json markdown_to_prosemirror(std::string_view body);

// The inline passes each return a JSON array of text nodes, in text order. Code spans come first, then bold
// and italic, then links; each pass hands the text it leaves unmarked to the next.
nlohmann::json parse_inline_marks(std::string_view text);
nlohmann::json parse_inline_marks_no_code(std::string_view text);
nlohmann::json parse_links(std::string_view text);

}  // namespace scheduler

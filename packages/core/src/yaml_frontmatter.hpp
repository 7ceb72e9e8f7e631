#pragma once
// The front matter of a note file in and out of YAML, over libyaml's event parser and emitter.
// Private to the library: callers use parse_note and write_note.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenlark_core/note.hpp"

namespace quenlark_core::yaml_frontmatter {

// Error texts carry the reader's message only; the caller puts "YAML parse error: " in front.
// Tries read_simple first and falls back to read_with_libyaml, so its answers are libyaml's.
std::expected<NoteFrontmatter, std::string> read(std::string_view yaml);

// The reader over libyaml's event parser: every form of YAML, every error message.
std::expected<NoteFrontmatter, std::string> read_with_libyaml(std::string_view yaml);

// A quick reader for the form the writer produces and close variants: an empty first line, then only
// "key: value" lines of known keys at column 0 with plain or single-quoted one-line scalars, "media: []"
// or "- item" lines. It answers only when it is sure to give what read_with_libyaml gives; for anything
// else (comments, other styles, anchors, tags, tabs, carriage returns, indentation, unknown or duplicate
// keys, any error) it answers none and the caller must ask libyaml.
std::optional<NoteFrontmatter> read_simple(std::string_view yaml);

// The YAML of the front matter, ending with a line feed; errors carry the emitter's message only.
std::expected<std::string, std::string> emit(const NoteFrontmatter &frontmatter);

// True when a plain scalar of this text would be taken for a null, a boolean, an integer or a float,
// or looks like a number with a leading zero: such texts must be quoted to stay texts.
bool needs_quotes_to_stay_text(std::string_view text);

}  // namespace quenlark_core::yaml_frontmatter

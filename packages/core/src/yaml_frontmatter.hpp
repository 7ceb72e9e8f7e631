#pragma once
// The front matter of a note file in and out of YAML, over libyaml's event parser and emitter.
// Private to the library: callers use parse_note and write_note.

#include <expected>
#include <string>
#include <string_view>

#include "quenlark_core/note.hpp"

namespace quenlark_core::yaml_frontmatter {

// Error texts carry the reader's message only; the caller puts "YAML parse error: " in front.
std::expected<NoteFrontmatter, std::string> read(std::string_view yaml);

// The YAML of the front matter, ending with a line feed; errors carry the emitter's message only.
std::expected<std::string, std::string> emit(const NoteFrontmatter &frontmatter);

// True when a plain scalar of this text would be taken for a null, a boolean, an integer or a float,
// or looks like a number with a leading zero: such texts must be quoted to stay texts.
bool needs_quotes_to_stay_text(std::string_view text);

}  // namespace quenlark_core::yaml_frontmatter

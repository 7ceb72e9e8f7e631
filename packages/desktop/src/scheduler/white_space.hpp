#pragma once
// White space in the Unicode sense (the White_Space property), read straight from UTF-8 bytes. Bytes that are
// not valid UTF-8 are never white space, so a damaged body still splits and blanks predictably.

#include <cstddef>
#include <string_view>

namespace scheduler {

// Byte length of the white-space character that starts at `at`, or 0 when none starts there.
std::size_t white_space_at(std::string_view text, std::size_t at);

// True for an empty text and for one made of white space only.
bool is_blank(std::string_view text);

}  // namespace scheduler

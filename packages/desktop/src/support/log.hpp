#pragma once
// Diagnostic lines of the desktop modules.

#include <cstdio>
#include <string_view>

namespace support {

// `line` and a line break in one write, flushed at once, so lines of concurrent tasks do not interleave.
void write_line(std::FILE *stream, std::string_view line);
// A whole line on standard error.
void log_line(std::string_view line);

}  // namespace support

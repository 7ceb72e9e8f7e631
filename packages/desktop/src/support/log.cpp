/*
 * Copies the view into an owned string so the break can join it before the single fwrite.
 */
#include "support/log.hpp"

#include <string>

namespace support {

void write_line(std::FILE *stream, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void log_line(std::string_view line) { write_line(stderr, line); }

}  // namespace support

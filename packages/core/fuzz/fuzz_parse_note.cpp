// Any text that reads as a note must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quenlark_core/note.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto note = quenlark_core::parse_note(text, "/fuzz/note.md");
  if (!note) return 0;

  auto written = quenlark_core::write_note(*note);
  if (!written) {
    std::fprintf(stderr, "write_note failed on a parsed note: %s\n", written.error().c_str());
    std::abort();
  }
  auto again = quenlark_core::parse_note(*written, "/fuzz/note.md");
  if (!again) {
    std::fprintf(stderr, "written note does not read back: %s\n---- written:\n%s\n", again.error().c_str(),
                 written->c_str());
    std::abort();
  }
  if (!(*again == *note)) {
    std::fprintf(stderr, "written note reads back different:\n%s\n", written->c_str());
    std::abort();
  }
  // The body is not checked for UTF-8 here (the store reads files as UTF-8 first), so replace bad bytes.
  (void)quenlark_core::to_json(*again).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}

// The quick front-matter reader must never disagree with libyaml: whenever it accepts a text, the
// reader over libyaml must accept it too and give an equal front matter. The whole-note path is
// checked as well, so the way parse_note cuts out the front matter stays covered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/yaml_frontmatter.hpp"
#include "quenlark_core/note.hpp"

namespace {

void fail(const char *what, std::string_view input, const std::string &detail) {
  std::fprintf(stderr, "%s\n---- input:\n%.*s\n---- detail: %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

void check(std::string_view yaml) {
  namespace yf = quenlark_core::yaml_frontmatter;
  const auto quick = yf::read_simple(yaml);
  if (!quick) return;
  const auto full = yf::read_with_libyaml(yaml);
  if (!full) fail("quick reader accepted what libyaml rejects", yaml, full.error());
  if (!(*full == *quick)) fail("quick reader and libyaml disagree", yaml, "front matters differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  // As front-matter text directly, and as the front matter that parse_note cuts out of a note file.
  check(text);
  const std::string note =
      text.starts_with("---") ? std::string(text) : "---\n" + std::string(text) + "\n---\n";
  if (const auto close = note.find("\n---", 3); close != std::string::npos)
    check(std::string_view(note).substr(3, close + 1 - 3));
  return 0;
}

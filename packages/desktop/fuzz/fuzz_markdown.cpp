// Any body converts, and the document always has the shape Substack accepts: blocks of non-empty paragraphs,
// a blockquote around exactly one paragraph, only the known marks, and valid UTF-8 text for valid UTF-8
// input. The link search finds what the pattern search it stands for finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markdown_links_reference.hpp"
#include "scheduler/markdown.hpp"

namespace {

using nlohmann::json;

// Replaces invalid bytes while printing: the default dump would throw on them and hide the reason.
// The abort is what makes the fuzzer keep the input.
[[noreturn]] void fail(const char *why, const json &at) {
  std::fprintf(stderr, "%s: %s\n", why, at.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::abort();
}

// Strict check: decodes each sequence and refuses stray continuation bytes, truncated or overlong
// forms, surrogates and anything above U+10FFFF. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads C0 and C1 are left out because they could only begin overlong forms of ASCII.
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    // Must precede the loop below, which reads length - 1 bytes past the lead.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      point = (point << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. E0 80 80 decodes to 0, below
    // 0x800, so it is overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool is_mark(const json &mark, const char *type) {
  return mark.is_object() && mark.value("type", "") == type;
}

// Accepts text without marks, a code mark alone, or an optional link followed by at most one of
// bold and italic. Key counts are compared exactly, so an extra key fails too.
void check_text_node(const json &node, bool utf8_input) {
  if (!node.is_object() || node.value("type", "") != "text" || !node.contains("text") ||
      !node["text"].is_string()) {
    fail("not a text node", node);
  }
  if (utf8_input && !valid_utf8(node["text"].get<std::string>())) fail("text is not UTF-8", node);
  if (!node.contains("marks")) {
    // Two keys are "type" and "text"; with "marks" there are three.
    if (node.size() != 2) fail("unexpected key in a text node", node);
    return;
  }
  if (node.size() != 3) fail("unexpected key in a text node", node);
  const json &marks = node["marks"];
  if (!marks.is_array() || marks.empty()) fail("marks present but empty", node);
  if (is_mark(marks[0], "code")) {
    if (marks.size() != 1 || marks[0].size() != 1) fail("a code mark must stand alone", node);
    return;
  }
  // Index of the first mark not yet accounted for: 0 without a link, 1 after one.
  std::size_t at = 0;
  // A link counts only in first place. For [bold, link] the index stays 0, and two marks exceed
  // the one allowed.
  if (is_mark(marks[0], "link")) {
    const json &link = marks[0];
    if (link.size() != 2 || !link.contains("attrs") || link["attrs"].size() != 1 ||
        !link["attrs"].contains("href") || !link["attrs"]["href"].is_string()) {
      fail("malformed link mark", node);
    }
    const std::string href = link["attrs"]["href"].get<std::string>();
    if (!href.starts_with("http://") && !href.starts_with("https://")) fail("link to another scheme", node);
    if (utf8_input && !valid_utf8(href)) fail("address is not UTF-8", node);
    at = 1;
  }
  // After the link, at most one of bold and italic.
  if (marks.size() > at + 1) fail("too many marks", node);
  // False for a lone link, where the size is 1 and at + 1 is 2: nothing is left to check.
  if (marks.size() == at + 1 &&
      !((is_mark(marks[at], "bold") || is_mark(marks[at], "italic")) && marks[at].size() == 1)) {
    fail("unknown mark", node);
  }
}

void check_paragraph(const json &block, bool utf8_input) {
  if (!block.is_object() || block.size() != 2 || block.value("type", "") != "paragraph") {
    fail("not a paragraph", block);
  }
  const json &content = block["content"];
  if (!content.is_array() || content.empty()) fail("empty paragraph", block);
  for (const json &node : content) check_text_node(node, utf8_input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  // Decides how strict the text checks are: for a body that is not UTF-8 only the structure and
  // the links are checked, since its bytes may pass through into the text.
  const bool utf8_input = valid_utf8(body);
  const json document = scheduler::markdown_to_prosemirror(body);

  if (!document.is_object() || document.size() != 3 || document.value("type", "") != "doc" ||
      document["attrs"] != json{{"schemaVersion", "v1"}} || !document["content"].is_array()) {
    fail("not a document", document);
  }
  // An empty content array passes, as a body may hold no text at all.
  for (const json &block : document["content"]) {
    if (block.is_object() && block.value("type", "") == "blockquote") {
      if (block.size() != 2 || !block["content"].is_array() || block["content"].size() != 1) {
        fail("a blockquote must hold exactly one paragraph", block);
      }
      // The inner block must be a paragraph, so a blockquote nested in another fails here.
      check_paragraph(block["content"][0], utf8_input);
    } else {
      check_paragraph(block, utf8_input);
    }
  }
  // Compared for every body, valid UTF-8 or not, so both searches must agree on arbitrary bytes.
  if (scheduler::parse_links(body) != reference::parse_links(body)) {
    fail("links differ from the pattern search", json(std::string(body)));
  }
  // What Substack receives: a valid body must serialise without a replacement.
  if (utf8_input) (void)document.dump();
  return 0;
}

#include "scheduler/markdown.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "scheduler/white_space.hpp"

namespace scheduler {
namespace {

using nlohmann::json;
constexpr auto npos = std::string_view::npos;

// Nodes are built member by member: a braced list would first build each key-value pair as an array of its
// own, and a long body has tens of thousands of nodes.
json node_of(const char *type, const char *key, json value) {
  json node(json::value_t::object);
  auto &members = node.get_ref<json::object_t &>();
  members.emplace(key, std::move(value));
  members.emplace("type", type);
  return node;
}

json text_node(std::string_view text) { return node_of("text", "text", text); }

json mark(const char *type) {
  json node(json::value_t::object);
  node.get_ref<json::object_t &>().emplace("type", type);
  return node;
}

json link_mark(std::string_view href) {
  json attrs(json::value_t::object);
  attrs.get_ref<json::object_t &>().emplace("href", href);
  return node_of("link", "attrs", std::move(attrs));
}

void give_mark(json &node, const json &added) {
  json &marks = node["marks"];  // null until the first mark
  marks.push_back(added);
}

// What ends an address: a closing parenthesis or ASCII white space (tab, line feed, form feed, carriage
// return, blank); a vertical tab and Unicode white space do not. All else, any byte at all, may be part of
// one.
bool ends_address(char c) { return c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The end of the address that starts at `at` ("http://" or "https://" and at least one byte more), or npos.
std::size_t address_end(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  std::size_t end = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
  if (end == 0) return npos;
  const std::size_t body = end;
  while (end < rest.size() && !ends_address(rest[end])) ++end;
  return end == body ? npos : at + end;
}

// Links are found from the left, without overlaps: at each position a labelled link "[label](address)" when
// the position holds "[", else a bare address. A label runs to the first "]" and may not be empty; an address
// runs to the first ")" or white space.
//
// The search is by hand rather than with a regular expression: an unclosed "[" keeps a pattern search
// reading to the end of the text for every match after it, so a body of unclosed brackets before addresses
// took time in the square of its length. Here every byte is looked at a bounded number of times: the next
// "]" is found once for all brackets before it, and the address after a "](" is read once for all brackets
// that reach that "]".
class LinkSearch {
 public:
  explicit LinkSearch(std::string_view text) : text_(text) {}

  struct Link {
    std::size_t start;  // of the match
    std::size_t end;    // of the match
    std::string_view label;
    std::string_view href;
  };

  // The first link that starts at `from` or later.
  std::optional<Link> next(std::size_t from) {
    for (std::size_t at = text_.find_first_of("[h", from); at != npos;
         at = text_.find_first_of("[h", at + 1)) {
      if (text_[at] == '[') {
        if (const std::size_t paren = labelled_end(at); paren != npos) {
          return Link{at, paren + 1, text_.substr(at + 1, close_ - at - 1),
                      text_.substr(close_ + 2, paren - close_ - 2)};
        }
      } else if (const std::size_t end = address_end(text_, at); end != npos) {
        return Link{at, end, text_.substr(at, end - at), text_.substr(at, end - at)};
      }
    }
    return std::nullopt;
  }

 private:
  // The position of the ")" that ends a labelled link opened by the "[" at `open`, or npos.
  std::size_t labelled_end(std::size_t open) {
    if (close_ == npos) return npos;  // no "]" after an earlier bracket, so none after this one
    if (close_ <= open) {
      close_ = text_.find(']', open + 1);
      if (close_ == npos) return npos;
      const bool opens = close_ + 1 < text_.size() && text_[close_ + 1] == '(';
      const std::size_t end = opens ? address_end(text_, close_ + 2) : npos;
      paren_ = end != npos && end < text_.size() && text_[end] == ')' ? end : npos;
    }
    return close_ == open + 1 ? npos : paren_;
  }

  std::string_view text_;
  std::size_t close_ = 0;  // the first "]" after the latest bracket looked at, npos when there is none
  std::size_t paren_ = 0;  // the ")" of a link whose label ends at close_, npos when none follows it
};

void append_links(std::string_view text, json &out) {
  LinkSearch search(text);
  std::size_t done = 0;
  while (const auto link = search.next(done)) {
    if (link->start > done) out.push_back(text_node(text.substr(done, link->start - done)));
    json node = text_node(link->label);
    give_mark(node, link_mark(link->href));
    out.push_back(std::move(node));
    done = link->end;
  }
  if (done < text.size()) out.push_back(text_node(text.substr(done)));
}

void append_marked_links(std::string_view text, const json &added, json &out) {
  const std::size_t first = out.size();
  append_links(text, out);
  for (std::size_t i = first; i < out.size(); ++i) give_mark(out[i], added);
}

// A star with no star on either side within `text`; a neighbour outside `text` does not count.
std::size_t find_lone_star(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('*', from); at != npos; at = text.find('*', at + 1)) {
    const bool star_before = at > 0 && text[at - 1] == '*';
    const bool star_after = at + 1 < text.size() && text[at + 1] == '*';
    if (!star_before && !star_after) return at;
  }
  return npos;
}

void append_no_code(std::string_view text, json &out) {
  static const json bold = mark("bold");
  static const json italic = mark("italic");
  // Once no "**" pair is left, no later rest can hold one either; knowing that keeps a body full of italics
  // from being searched for "**" to its end once per italic span.
  bool bold_possible = true;
  while (!text.empty()) {
    if (bold_possible) {
      const std::size_t open = text.find("**");
      const std::size_t close = open == npos ? npos : text.find("**", open + 2);
      if (close != npos) {
        append_links(text.substr(0, open), out);
        append_marked_links(text.substr(open + 2, close - open - 2), bold, out);
        text.remove_prefix(close + 2);
        continue;
      }
      bold_possible = false;
    }
    const std::size_t open = find_lone_star(text, 0);
    const std::size_t close = open == npos ? npos : find_lone_star(text, open + 1);
    if (close == npos) {
      append_links(text, out);
      return;
    }
    append_links(text.substr(0, open), out);
    append_marked_links(text.substr(open + 1, close - open - 1), italic, out);
    text.remove_prefix(close + 1);
  }
}

void append_inline(std::string_view text, json &out) {
  static const json code = mark("code");
  while (!text.empty()) {
    const std::size_t open = text.find('`');
    const std::size_t close = open == npos ? npos : text.find('`', open + 1);
    if (close == npos) {
      append_no_code(text, out);
      return;
    }
    append_no_code(text.substr(0, open), out);
    json node = text_node(text.substr(open + 1, close - open - 1));
    give_mark(node, code);
    out.push_back(std::move(node));
    text.remove_prefix(close + 1);
  }
}

// The lines of one paragraph or one quote, joined by line feeds as they come. A quote may hold empty lines,
// so emptiness of the text does not tell whether there are any.
struct Lines {
  std::string text;
  bool any = false;

  void add(std::string_view line) {
    if (any) text += '\n';
    text += line;
    any = true;
  }
  void clear() {
    text.clear();
    any = false;
  }
};

class Blocks {
 public:
  void add_paragraph_line(std::string_view line) {
    close_quote();
    paragraph_.add(line);
  }
  void add_quote_line(std::string_view line) {
    close_paragraph();
    quote_.add(line);
  }
  void close_both() {
    close_paragraph();
    close_quote();
  }
  json take() { return std::move(blocks_); }

 private:
  void close_paragraph() {
    if (json block = close(paragraph_); !block.is_null()) blocks_.push_back(std::move(block));
  }
  void close_quote() {
    if (json block = close(quote_); !block.is_null()) {
      json content = json::array();
      content.push_back(std::move(block));
      blocks_.push_back(node_of("blockquote", "content", std::move(content)));
    }
  }
  // The paragraph for the lines, or null when they give no text node; the lines are emptied either way.
  static json close(Lines &lines) {
    if (!lines.any) return nullptr;
    json nodes = json::array();
    append_inline(lines.text, nodes);
    lines.clear();
    if (nodes.empty()) return nullptr;
    return node_of("paragraph", "content", std::move(nodes));
  }

  json blocks_ = json::array();
  Lines paragraph_;
  Lines quote_;
};

}  // namespace

json markdown_to_prosemirror(std::string_view body) {
  Blocks blocks;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    std::string_view line = body.substr(at, end == npos ? npos : end - at);
    // Only a carriage return that ends a line before its line feed is part of the line ending.
    if (end != npos && line.ends_with('\r')) line.remove_suffix(1);
    at = end == npos ? body.size() : end + 1;

    if (is_blank(line)) {
      blocks.close_both();
    } else if (line.starts_with("> ")) {
      blocks.add_quote_line(line.substr(2));
    } else if (line == ">") {
      blocks.add_quote_line({});
    } else {
      blocks.add_paragraph_line(line);
    }
  }
  blocks.close_both();
  json document = node_of("doc", "content", blocks.take());
  document["attrs"]["schemaVersion"] = "v1";
  return document;
}

json parse_inline_marks(std::string_view text) {
  json nodes = json::array();
  append_inline(text, nodes);
  return nodes;
}

json parse_inline_marks_no_code(std::string_view text) {
  json nodes = json::array();
  append_no_code(text, nodes);
  return nodes;
}

json parse_links(std::string_view text) {
  json nodes = json::array();
  append_links(text, nodes);
  return nodes;
}

}  // namespace scheduler

#pragma once
// The link search as first written, with a regular expression: the reference that the converter's own search
// must match byte for byte. An unclosed "[" makes it read to the end of the text for every match after it, so
// keep the texts given to it short.

#include <re2/re2.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace reference {

inline nlohmann::json parse_links(std::string_view text) {
  using nlohmann::json;
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(\[([^\]]+)\]\((https?://[^\s)]+)\)|https?://[^\s)]+)", options);
  }();
  const auto plain = [](std::string_view piece) { return json{{"text", piece}, {"type", "text"}}; };
  json nodes = json::array();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t done = 0;
  while (done < text.size() && pattern.Match(input, done, text.size(), RE2::UNANCHORED, groups, 3)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    if (start > done) nodes.push_back(plain(text.substr(done, start - done)));
    const bool labelled = text[start] == '[';
    const re2::StringPiece label = labelled ? groups[1] : groups[0];
    const re2::StringPiece href = labelled ? groups[2] : groups[0];
    json node = plain(std::string_view(label.data(), label.size()));
    node["marks"] =
        json::array({{{"attrs", {{"href", std::string_view(href.data(), href.size())}}}, {"type", "link"}}});
    nodes.push_back(std::move(node));
    done = start + groups[0].size();
  }
  if (done < text.size()) nodes.push_back(plain(text.substr(done)));
  return nodes;
}

}  // namespace reference

#pragma once
// Work on the text of a request that a JSON reader has already accepted, without building a document:
// finding the members the loop needs, and writing a value back in compact form. Lines can be many
// megabytes and nested millions deep; a document of nlohmann::json values costs tens of bytes per level.

#include <optional>
#include <string>
#include <string_view>

namespace quenlark_mcp::json_text {

// The members of a request, as text; each is the last of its name, as a document would keep it.
struct Request {
  bool is_object = false;
  std::optional<std::string_view> id, method, params;
};
Request read_request(std::string_view valid_json);

// The text of a string token (with its quotes), escapes resolved.
std::string decode_string(std::string_view token);

// Appends a JSON value written compactly the way the replies are: object keys in ascending byte order (of
// two equal keys the later wins), strings with the standard escapes and other characters as UTF-8, and
// every number spelled exactly as the client wrote it, so an integer beyond 64 bits comes back unchanged.
// Takes at most the length of the text, and little memory besides, however deep the nesting.
void append_compact(std::string &out, std::string_view valid_value);

}  // namespace quenlark_mcp::json_text

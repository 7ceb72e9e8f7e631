// Feeds arbitrary input to the tool server's loop, tools included, on a private home directory, and
// checks that standard output only ever carries complete, compact, well-formed reply lines.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "server.hpp"

namespace {

using ordered = nlohmann::ordered_json;

// Set once in LLVMFuzzerInitialize, then read after every input and by the exit handler.
std::filesystem::path home;

// Aborting is what makes the fuzzer report the input. The length is passed along because a
// string_view need not end in a null byte.
[[noreturn]] void fail(const char *what, std::string_view line) {
  std::fprintf(stderr, "bad reply (%s): %.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

// Works only on ordered_json, which keeps the members as they stood in the text; plain json would
// sort them and hide a wrong order.
bool keys_in_byte_order(const ordered &value) {
  if (value.is_object()) {
    const std::string *previous = nullptr;
    for (const auto &[key, member] : value.items()) {
      if (previous != nullptr && !(*previous < key)) return false;
      previous = &key;
      if (!keys_in_byte_order(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto &element : value)
      if (!keys_in_byte_order(element)) return false;
  }
  return true;
}

// No white space between the tokens of a JSON text.
bool is_compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

std::string dump(const ordered &value) {
  // Indent -1 writes no white space between tokens, and the replace handler keeps invalid UTF-8
  // from throwing.
  return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

void check_reply(std::string_view line) {
  ordered reply;
  try {
    reply = ordered::parse(line);
  } catch (const std::exception &) {
    fail("not JSON", line);
  }
  if (!reply.is_object() || !keys_in_byte_order(reply)) fail("keys out of order", line);
  if (reply.value("jsonrpc", "") != "2.0" || !reply.contains("id")) fail("envelope", line);
  // Equal answers mean both members or neither. With id and jsonrpc present, a size of 3 leaves no
  // room for anything else.
  if (reply.contains("result") == reply.contains("error") || reply.size() != 3) fail("result or error", line);
  std::string before_id, after_id;
  if (reply.contains("error")) {
    const ordered &error = reply["error"];
    if (error.size() != 2 || error.value("code", 0) != -32601 || !error["message"].is_string())
      fail("error", line);
    // In byte order error comes before id, and result after jsonrpc, so the two kinds of reply put
    // their body on different sides of the id.
    before_id = "{\"error\":" + dump(error) + ",\"id\":";
    after_id = ",\"jsonrpc\":\"2.0\"}";
  } else {
    if (!reply["result"].is_object()) fail("result", line);
    before_id = "{\"id\":";
    after_id = ",\"jsonrpc\":\"2.0\",\"result\":" + dump(reply["result"]) + "}";
  }
  // Numbers in the id come back in the client's own spelling; everything else is exactly the compact form.
  if (!line.starts_with(before_id) || !line.ends_with(after_id) ||
      !is_compact(line.substr(before_id.size(), line.size() - before_id.size() - after_id.size())))
    fail("not compact", line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-mcp-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  // Registered after home was constructed, so at exit it runs before home is destroyed.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  std::istringstream in(input);
  std::ostringstream out, err;
  quenlark_mcp::run(in, out, err);

  const std::string text = out.str();
  // The loop below relies on this: with a final newline, find succeeds for every line.
  if (!text.empty() && text.back() != '\n') fail("unterminated", text);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find('\n', start);
    check_reply(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  // The last input line may lack its newline: "x\ny" holds one newline but may get two replies.
  if (lines > static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1)
    fail("too many replies", text);

  // Notes the input added must not pile up from one run to the next.
  std::error_code ignored;
  std::filesystem::remove_all(home / ".veltmarsh", ignored);
  return 0;
}

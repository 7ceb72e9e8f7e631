#pragma once
// The tool server's transport: newline-delimited JSON-RPC 2.0 over a pair of streams. Standard output
// carries nothing but replies; every diagnostic goes to the error stream as one line.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "quenlark_core/store.hpp"

namespace quenlark_mcp {

inline constexpr std::string_view protocol_version = "2024-11-05";
inline constexpr std::string_view server_name = "quenlark";
inline constexpr std::string_view server_version = "0.1.0";
inline constexpr int method_not_found = -32601;

// Handles one input line (already stripped of its line end) and gives the compact reply text without its
// line feed, or nothing for blank lines, unreadable JSON and notifications. Diagnostics go to `err`.
std::optional<std::string> handle_line(std::string_view line, std::ostream &err);

// Reads requests line by line until the input ends, a read fails or a reply cannot be written. The input's
// exception mask is changed so that a failing stream buffer ends the loop with its message. Returns the
// process exit status, which is always 0.
int run(std::istream &in, std::ostream &out, std::ostream &err);

// Input lines must be well-formed UTF-8; the store's strict check decides.
using quenlark_core::is_valid_utf8;

}  // namespace quenlark_mcp

#pragma once
// Small file and text helpers of the desktop modules, for what the note store's own (read_text_file,
// write_file_atomic) does not cover: files read as raw bytes (media, the tool server's executable) and the
// UTF-8 check of text that does not come from a file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace file_io {

// The system's message for an errno value, e.g. "No such file or directory".
std::string system_message(int err);

// The whole file as bytes, or the system's message.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path &path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace file_io

#pragma once
// Small file helpers of the desktop modules, for what the note store's own (read_text_file,
// write_file_atomic) does not cover: files read as raw bytes (media, fonts, the tool server's executable).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quenlark_core/store.hpp"

namespace support {

// The system's message for an errno value, e.g. "No such file or directory".
std::string system_message(int err);

// The whole file as bytes, or the system's message.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path &path);

// The store's strict UTF-8 check, for text that does not come from a file.
using quenlark_core::is_valid_utf8;

}  // namespace support

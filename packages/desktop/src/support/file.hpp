#pragma once
// Small file helpers of the desktop modules. Files are read with the note store's bounded readers
// (read_file_bytes, read_text_file), each caller with a cap that fits its file.

#include <string>

#include "quenlark_core/store.hpp"

namespace support {

// The system's message for an errno value, e.g. "No such file or directory".
std::string system_message(int err);

// The store's strict UTF-8 check, for text that does not come from a file.
using quenlark_core::is_valid_utf8;

}  // namespace support

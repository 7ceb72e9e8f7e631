/*
 * Turns an errno value passed by the caller into readable text.
 */
#include "support/file.hpp"

#include <system_error>

namespace support {

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace support

#pragma once
// The auth module's diagnostics: whole lines on standard error.

#include <string_view>

namespace auth::detail {

void log_line(std::string_view line);

}  // namespace auth::detail

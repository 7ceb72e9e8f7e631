#pragma once
// What the scheduler's operations share: its diagnostic lines and the quoted preview of activity lines.

#include <string>
#include <string_view>

namespace scheduler {

// Whole lines on standard output and standard error.
void out_line(std::string_view line);
void err_line(std::string_view line);

// The first six words of a body between double-quote characters.
std::string quoted_preview(std::string_view body);

}  // namespace scheduler

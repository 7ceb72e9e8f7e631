#pragma once
// Desktop notifications. Linux: the freedesktop notification service on the session D-Bus. When the call
// fails (no bus on a bare server or a test display, no service, an error answer) the notification becomes a
// line on standard error instead, and the result carries the failure.

#include <expected>
#include <string>
#include <string_view>

#include "platform/call_gate.hpp"

namespace platform {

// Waits for the service's answer, at most 5 s; closing `gate` (when given) ends the wait at once, and the
// call counts as failed.
std::expected<void, std::string> send_notification(std::string_view app_name, std::string_view title,
                                                   std::string_view body, CallGate *gate = nullptr);

}  // namespace platform

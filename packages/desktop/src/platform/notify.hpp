#pragma once
// Desktop notifications. Linux: the freedesktop notification service on the session D-Bus; without a bus
// (a bare server, a test display) the notification becomes a line on standard error instead.

#include <expected>
#include <string>
#include <string_view>

namespace platform {

std::expected<void, std::string> send_notification(std::string_view app_name, std::string_view title,
                                                   std::string_view body);

}  // namespace platform

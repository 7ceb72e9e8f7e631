#pragma once
// Launch at login. Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop (by
// default ~/.config/autostart). The entry starts the program with no arguments.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

std::expected<std::filesystem::path, std::string> autostart_entry_path(std::string_view identifier);
// The entry's text for `executable`, quoted as the desktop-entry format requires.
std::string autostart_entry(std::string_view name, const std::filesystem::path &executable);

std::expected<void, std::string> enable_autostart(std::string_view identifier, std::string_view name,
                                                  const std::filesystem::path &executable);
std::expected<void, std::string> disable_autostart(std::string_view identifier);
std::expected<bool, std::string> autostart_enabled(std::string_view identifier);

}  // namespace platform

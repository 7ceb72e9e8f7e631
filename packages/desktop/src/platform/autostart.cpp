#include "platform/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> autostart_entry_path(std::string_view identifier) {
  fs::path config;
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = fs::path(home) / ".config";
  } else {
    return std::unexpected(std::string("Cannot determine home directory"));
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

std::string autostart_entry(std::string_view name, const fs::path &executable) {
  // Exec quoting: the argument in double quotes with ", `, $ and \ escaped by a backslash; then the value
  // escaping of the file format doubles every backslash; a literal % is written %%.
  std::string quoted = "\"";
  for (const char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(name) +
         "\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart(std::string_view identifier, std::string_view name,
                                                  const fs::path &executable) {
  auto path = autostart_entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Cannot create autostart dir: " + ec.message());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << autostart_entry(name, executable);
  out.close();
  if (!out) return std::unexpected("Cannot write autostart entry: " + path->string());
  return {};
}

std::expected<void, std::string> disable_autostart(std::string_view identifier) {
  auto path = autostart_entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return std::unexpected("Cannot remove autostart entry: " + ec.message());
  return {};
}

std::expected<bool, std::string> autostart_enabled(std::string_view identifier) {
  auto path = autostart_entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const bool exists = fs::is_regular_file(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return exists;
}

}  // namespace platform

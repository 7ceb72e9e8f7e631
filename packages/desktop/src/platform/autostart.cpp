#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "quenlark_core/store.hpp"
#include "support/file.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// An autostart entry is a few lines; anything much larger is not one.
constexpr std::size_t ENTRY_MAX_BYTES = std::size_t{1} << 20;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The desktop's own settings switch an entry off without removing it: Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false. Only keys of the [Desktop Entry] group count.
bool switched_off(std::string_view text) {
  bool in_entry = false;
  bool hidden = false;
  bool gnome_enabled = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry || line.starts_with('#') || eq == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, eq));
    const auto value = trimmed(line.substr(eq + 1));
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") gnome_enabled = value != "false";
  }
  return hidden || !gnome_enabled;
}

}  // namespace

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
  // Written whole or not at all: a half-written entry would still count as switched on.
  if (auto written = quenlark_core::write_file_atomic(*path, autostart_entry(name, executable)); !written)
    return std::unexpected("Cannot write autostart entry: " + written.error());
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
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(support::system_message(errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  const auto text = quenlark_core::read_file_bytes(*path, ENTRY_MAX_BYTES);
  if (!text) return std::unexpected(text.error());
  return !switched_off(*text);
}

}  // namespace platform

#include "setup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <vector>

#include "quenlark_core/store.hpp"
#include "support/file.hpp"

namespace setup {

namespace {

constexpr std::string_view tool_server_name = "quenlark-mcp";
// Claude Desktop's own settings file: a few kilobytes, with room for many servers.
constexpr std::size_t CLAUDE_CONFIG_MAX_BYTES = std::size_t{8} << 20;
// The tool server with its debugging information is a few tens of megabytes.
constexpr std::size_t TOOL_SERVER_MAX_BYTES = std::size_t{256} << 20;

using support::system_message;

// Metadata can be read, following symbolic links.
bool has_metadata(const std::filesystem::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const std::filesystem::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The parent folder as a path would have one: the root and the empty path have none.
std::optional<std::filesystem::path> parent_of(std::filesystem::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // "a/b/" -> "a/b"
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

[[noreturn]] void stop(const char *message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::filesystem::path data_dir_or_stop() {
  if (!home_dir()) stop("no home dir");
  return quenlark_core::base_dir();
}

// Library messages without nlohmann's "[json.exception.parse_error.101] " tag.
std::string json_message(const nlohmann::json::exception &e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The file that a write of `path` has to replace: the end of its chain of symbolic links, also when that
// file does not exist yet (a dotfiles link made before the file it names). Replacing the link itself would
// cut it out of the user's dotfiles.
std::expected<std::filesystem::path, std::string> link_end(std::filesystem::path path) {
  // As many links as the system itself follows before it gives up with ELOOP.
  constexpr int MAX_LINKS = 40;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (followed == MAX_LINKS) return std::unexpected(system_message(ELOOP));
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

std::optional<std::filesystem::path> find_in_bundle(
    const std::expected<std::filesystem::path, std::string> &resources) {
  if (!resources) return std::nullopt;
  const auto contents = parent_of(*resources);
  if (!contents) return std::nullopt;
  const auto macos = *contents / "MacOS";
  std::error_code ec;
  std::filesystem::directory_iterator it(macos, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (quenlark_core::path_to_text(it->path().filename()).starts_with(tool_server_name)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path claude_desktop_dir(const std::filesystem::path &home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support" / "Claude";
#else
  return home / ".config" / "Claude";
#endif
}

std::filesystem::path mcp_bin_path() { return data_dir_or_stop() / "bin" / std::string(tool_server_name); }

std::filesystem::path setup_flag_path() { return data_dir_or_stop() / ".setup-complete"; }

bool is_first_launch() { return !has_metadata(setup_flag_path()); }

std::expected<void, std::string> mark_setup_complete() {
  const auto flag = setup_flag_path();
  std::error_code ec;
  std::filesystem::create_directories(flag.parent_path(), ec);
  if (ec) return std::unexpected("Cannot create .veltmarsh dir: " + ec.message());
  const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("Cannot write setup flag: " + system_message(errno));
  ::close(fd);
  return {};
}

bool existing_installation() {
  if (!home_dir()) return false;
  return has_metadata(quenlark_core::queue_dir());
}

std::optional<std::filesystem::path> claude_desktop_config_path() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return claude_desktop_dir(*home) / "claude_desktop_config.json";
}

bool claude_desktop_detected() {
  const auto config = claude_desktop_config_path();
  return config && has_metadata(config->parent_path());
}

bool is_mcp_configured() {
  const auto config = claude_desktop_config_path();
  if (!config) return false;
  const auto text = quenlark_core::read_text_file(*config, CLAUDE_CONFIG_MAX_BYTES);
  if (!text) return false;
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto servers = value.find("mcpServers");
  return servers != value.end() && servers->is_object() && servers->contains("quenlark");
}

std::expected<void, std::string> install_mcp_binary(
    const std::expected<std::filesystem::path, std::string> &resource_dir,
    const std::expected<std::filesystem::path, std::string> &executable) {
  auto source = find_in_bundle(resource_dir);
  if (!source) {
    if (!executable) return std::unexpected("Cannot determine current executable: " + executable.error());
    // Outside a bundle both programs are built into one folder, so the tool server sits beside us.
    const auto own_dir = parent_of(*executable);
    if (own_dir && is_plain_file(*own_dir / tool_server_name)) {
      source = *own_dir / tool_server_name;
    } else if (const auto build_dir = own_dir ? parent_of(*own_dir) : std::nullopt;
               build_dir && has_metadata(*build_dir / "release" / tool_server_name)) {
      source = *build_dir / "release" / tool_server_name;
    } else {
      return std::unexpected(
          "quenlark-mcp not found in the app bundle, beside the executable or in the development build's "
          "release folder; build it first with: cmake --build build --target quenlark-mcp");
    }
  }

  const auto dest = mcp_bin_path();
  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected("Cannot create bin dir: " + ec.message());

  // A new file renamed into place: Claude Desktop may be running the installed copy, and writing into a
  // running executable fails (ETXTBSY) or would leave it half-written.
  const auto content = quenlark_core::read_file_bytes(*source, TOOL_SERVER_MAX_BYTES);
  if (!content) return std::unexpected("Copy failed: " + content.error());
  if (auto written = quenlark_core::write_file_atomic(dest, *content, 0755); !written) {
    return std::unexpected("Copy failed: " + written.error());
  }

  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return std::unexpected("metadata error: " + system_message(errno));
  if (::chmod(dest.c_str(), 0755) != 0) return std::unexpected("chmod error: " + system_message(errno));

  std::fprintf(stderr, "Installed MCP binary to %s\n", quenlark_core::path_to_text(dest).c_str());
  return {};
}

std::expected<void, std::string> inject_claude_desktop_config() {
  const auto config_path = claude_desktop_config_path();
  if (!config_path) return std::unexpected("Cannot determine home directory");

  std::error_code ec;
  std::filesystem::create_directories(config_path->parent_path(), ec);
  if (ec) return std::unexpected("Cannot create config dir: " + ec.message());

  nlohmann::json config = nlohmann::json::object();
  if (has_metadata(*config_path)) {
    auto text = quenlark_core::read_text_file(*config_path, CLAUDE_CONFIG_MAX_BYTES);
    if (!text) return std::unexpected("Cannot read claude config: " + text.error());
    // A file we cannot read as an object keeps its content: rewriting it would lose the user's settings.
    try {
      config = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception &e) {
      return std::unexpected("Cannot parse claude config: " + json_message(e));
    }
    if (config.is_null()) config = nlohmann::json::object();
    if (!config.is_object())
      return std::unexpected("Cannot update claude config: top-level value is not an object");
    if (const auto servers = config.find("mcpServers");
        servers != config.end() && !servers->is_object() && !servers->is_null()) {
      return std::unexpected("Cannot update claude config: \"mcpServers\" is not an object");
    }
  }

  auto &servers = config["mcpServers"];
  if (servers.is_null()) servers = nlohmann::json::object();
  servers["quenlark"] = nlohmann::json{{"args", nlohmann::json::array()},
                                       {"command", quenlark_core::path_to_text(mcp_bin_path())}};

  std::string text;
  try {
    text = config.dump(2);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected("JSON serialise error: " + json_message(e));
  }
  const auto target = link_end(*config_path);
  if (!target) return std::unexpected("Cannot write claude config: " + target.error());
  // The rename of the atomic write would replace a file the user made read-only; an in-place write would
  // not, and neither do we.
  if (::access(target->c_str(), W_OK) != 0 && errno != ENOENT)
    return std::unexpected("Cannot write claude config: " + system_message(errno));
  // The atomic write keeps the file's mode.
  if (auto written = quenlark_core::write_file_atomic(*target, text); !written) {
    return std::unexpected("Cannot write claude config: " + written.error());
  }
  std::fprintf(stderr, "Injected quenlark into Claude Desktop config at %s\n",
               quenlark_core::path_to_text(*config_path).c_str());
  return {};
}

}  // namespace setup

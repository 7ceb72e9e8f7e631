#pragma once
// First-launch state, installation of the tool server into the data directory, and its registration in
// Claude Desktop's configuration file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace setup {

// The user's home directory: HOME when set and non-empty, else the password database.
std::optional<std::filesystem::path> home_dir();

// Where Claude Desktop keeps its configuration on this platform, below the given home directory.
std::filesystem::path claude_desktop_dir(const std::filesystem::path &home);

// Both stop the program with "no home dir" when there is no home directory.
std::filesystem::path mcp_bin_path();
std::filesystem::path setup_flag_path();

bool is_first_launch();
std::expected<void, std::string> mark_setup_complete();
bool existing_installation();

std::optional<std::filesystem::path> claude_desktop_config_path();
bool claude_desktop_detected();
bool is_mcp_configured();

// Copies the tool server to mcp_bin_path(). The source is looked for in the bundle's executable folder
// (beside `resource_dir`), then beside `executable`, then in the development build's release folder.
std::expected<void, std::string> install_mcp_binary(
    const std::expected<std::filesystem::path, std::string> &resource_dir,
    const std::expected<std::filesystem::path, std::string> &executable);

std::expected<void, std::string> inject_claude_desktop_config();

}  // namespace setup

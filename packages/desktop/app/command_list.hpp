#pragma once
// The program's commands: every page command by name, over the modules' functions.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/table.hpp"
#include "shell/app.hpp"

namespace commands {

CommandTable build_command_table();

// Bodies specified with the table.
void quit_app(shell::App &app);
std::expected<void, std::string> run_mcp_setup(shell::App &app);
std::expected<void, std::string> complete_onboarding(shell::App &app);
nlohmann::ordered_json get_integration_status();

}  // namespace commands

#pragma once
// The program's commands: every page command by name, over the modules' functions.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "shell/app.hpp"

namespace commands {

CommandTable build_command_table();

// Bodies specified with the table.
void quit_app(shell::App &app);
std::expected<void, std::string> run_mcp_setup(shell::App &app);
std::expected<void, std::string> complete_onboarding(shell::App &app);
nlohmann::ordered_json get_integration_status();

// The times a page shows, read as the scheduler reads a note's time: for each text, the instant in
// milliseconds ("at") and the offset in seconds of the machine's zone there ("offset"), an offset-less text
// read as the machine's local time; null for a text that names no single instant. A page whose web engine
// lacks the machine's zone shows and orders its times by these, so it agrees with the program.
nlohmann::ordered_json local_times(const std::vector<std::string> &times);

}  // namespace commands

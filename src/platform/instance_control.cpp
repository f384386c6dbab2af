/*
 * Keeps the commands in one table that ties each enum value to its command-line option, its method
 * name and its help text. The lookups walk that table and return the first match, so a row added
 * there is found by option, by method and by value without further code.
 */
#include "platform/instance_control.h"

#include <algorithm>

namespace ozmi {

const std::vector<InstanceCommandInfo>& instance_commands() {
    // Built on the first call and shared by the later ones, so references to its rows stay valid
    // between calls.
    static const std::vector<InstanceCommandInfo> commands = {
        {InstanceCommand::toggle_listening, "--toggle-listening", "ToggleListening",
         "start or stop listening in the running Ozmi (as Ctrl+Alt+S)"},
        {InstanceCommand::toggle_window, "--toggle-window", "ToggleWindow",
         "hide or show the running Ozmi's window (as Ctrl+Alt+M)"},
        {InstanceCommand::quit, "--quit", "Quit", "quit the running Ozmi (as Ctrl+Alt+X)"},
    };
    return commands;
}

std::optional<InstanceCommand> instance_command_by_option(std::string_view option) {
    const auto& commands = instance_commands();
    // Compares the whole text, case included: "--quit" matches, "--Quit" does not.
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.option == option; });
    return it != commands.end() ? std::optional(it->command) : std::nullopt;
}

std::optional<InstanceCommand> instance_command_by_method(std::string_view method) {
    const auto& commands = instance_commands();
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.method == method; });
    return it != commands.end() ? std::optional(it->command) : std::nullopt;
}

const InstanceCommandInfo& instance_command_info(InstanceCommand command) {
    const auto& commands = instance_commands();
    // The result is dereferenced unchecked, so every InstanceCommand value needs a row in the
    // table.
    return *std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.command == command; });
}

} // namespace ozmi

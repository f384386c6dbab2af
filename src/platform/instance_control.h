#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// What another process can ask of the running instance: the same as the three global hotkeys.
enum class InstanceCommand { toggle_listening, toggle_window, quit };

struct InstanceCommandInfo {
    InstanceCommand command;
    // On the command line: "--toggle-listening".
    const char* option;
    // The method the running instance answers: "ToggleListening".
    const char* method;
    // For --help: what it does.
    const char* description;
};

// Every command, in the order --help lists them.
const std::vector<InstanceCommandInfo>& instance_commands();

// The command whose option or method is {name}, if any.
std::optional<InstanceCommand> instance_command_by_option(std::string_view option);
std::optional<InstanceCommand> instance_command_by_method(std::string_view method);
const InstanceCommandInfo& instance_command_info(InstanceCommand command);

struct InstanceDelivery {
    enum class Outcome { delivered, not_running, failed };
    Outcome outcome = Outcome::failed;
    // Why it failed (empty otherwise); never names anything the user typed.
    std::string error;
};

// Hands {command} to the instance running in this desktop session and waits for it to take it. Sets up nothing of
// the program: no guard, no log, no database. Not running is when nothing answers the route at all.
InstanceDelivery send_to_running_instance(InstanceCommand command);

// The running instance's end of the route. Answers until destroyed; make and destroy it on the GUI thread.
class InstanceControl {
public:
    virtual ~InstanceControl() = default;

    // Starts answering: {handler} gets every command that arrives, on whichever thread the route delivers it
    // (post it to the GUI thread). The sender's wait ends once {handler} has returned. Returns nothing and sets
    // {error} when the route cannot be opened (no session bus, or another program answers it already).
    static std::unique_ptr<InstanceControl> open(std::function<void(InstanceCommand)> handler, std::string& error);
};

} // namespace ozmi

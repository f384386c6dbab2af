#pragma once

#include "platform/instance_control.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

// Where Ozmi keeps its files, as `ozmi --help` names them.
struct FilePlaces {
    std::filesystem::path settings_file;
    std::filesystem::path database_file;
    // Where the log goes, and where it goes instead when that folder cannot be written to (empty when there is
    // no other place).
    std::filesystem::path log_file;
    std::filesystem::path fallback_log_file;

    // This process's places. Reads only the environment and the executable's own path: creates, opens and
    // probes nothing.
    static FilePlaces current(const std::string& log_filename);

    // The database as the program opens it: relative, so that every operation opens it in the folder Ozmi works
    // in, the folder it was started from.
    static std::string database_path();
};

using InstanceSender = std::function<InstanceDelivery(InstanceCommand)>;

// Answers the options --version, --help (-h), the commands for the running instance (--toggle-listening,
// --toggle-window, --quit, each alone, handed over with {send}) and any other argument, which is an error. Returns
// the exit status once the command line has been answered on {out} or {err}, or nothing when there are no
// arguments and Ozmi is to start.
std::optional<int> answer_command_line(const std::vector<std::string>& args, const FilePlaces& places,
                                       std::ostream& out, std::ostream& err,
                                       const InstanceSender& send = send_to_running_instance);

} // namespace ozmi

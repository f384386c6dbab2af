/*
 * Decides from the arguments alone whether the process ends with an exit status or goes on to
 * start up. A first argument that names an instance command goes to the given sender, and the
 * delivery's outcome becomes the status. Otherwise the whole list is checked before help or the
 * version is printed. The file places are worked out by the caller beforehand and are only shown
 * in the help text.
 */
#include "app/command_line.h"

#include "base/logger.h"
#include "base/settings.h"
#include "base/version.h"

#include <ostream>

namespace ozmi {

namespace {

// Two different statuses, so that a script can tell a mistyped command line from an Ozmi that was
// not reached.
constexpr int USAGE_ERROR = 2;
constexpr int NOT_DELIVERED = 1;

void print_help(const FilePlaces& places, std::ostream& out) {
    out << "Usage: ozmi [--help | --version | --toggle-listening | --toggle-window | --quit]\n"
           "\n"
           "Voice dictation into any application, with AI notes. Without options Ozmi opens its window.\n"
           "\n"
           "Options:\n"
           "  -h, --help            print this help and exit\n"
           "      --version         print the version and exit\n"
           "\n"
           "Commands for the Ozmi that is running (exit status 1 when none is), to bind to keys where the desktop\n"
           "offers Ozmi no global hotkeys:\n";
    for (const InstanceCommandInfo& info : instance_commands()) {
        const std::string option = info.option;
        // Pads the option to 18 characters: "--quit" has 6 and gets 12 spaces. From 18 on it gets
        // a single space, which also keeps the unsigned subtraction from wrapping round.
        out << "      " << option << std::string(option.size() < 18 ? 18 - option.size() : 1, ' ') << info.description
            << "\n";
    }
    out << "\n"
           "Files:\n"
           "  settings  "
        << places.settings_file.string()
        << "\n"
           "            (an environment variable such as OZMI_SPEECH_KEY, when set, wins over its line)\n"
           "  database  "
        << places.database_file.string()
        << "\n"
           "            ("
        << FilePlaces::database_path()
        << " in the folder Ozmi is started from)\n"
           "  log       "
        << places.log_file.string() << "\n";
    if (!places.fallback_log_file.empty())
        out << "            (or " << places.fallback_log_file.string() << " when that folder cannot be written to)\n";
}

int send_command(InstanceCommand command, std::ostream& out, std::ostream& err, const InstanceSender& send) {
    const InstanceDelivery delivery = send(command);
    switch (delivery.outcome) {
    case InstanceDelivery::Outcome::delivered:
        out.flush();
        return 0;
    case InstanceDelivery::Outcome::not_running:
        err << "Ozmi is not running." << std::endl;
        return NOT_DELIVERED;
    case InstanceDelivery::Outcome::failed:
        // Leaves the switch for the report below, which adds the sender's own error text.
        break;
    }
    err << "ozmi: " << instance_command_info(command).option << " could not reach the running Ozmi: " << delivery.error
        << std::endl;
    return NOT_DELIVERED;
}

} // namespace

FilePlaces FilePlaces::current(const std::string& log_filename) {
    const LogPlacement placement = LogPlacement::current();
    FilePlaces places;
    places.settings_file = settings_file_path(placement.os, process_environment());
    std::error_code error;
    // With an error code, current_path does not throw when the working folder cannot be
    // determined; it returns an empty path, and the help then shows the bare file name.
    places.database_file = std::filesystem::current_path(error) / database_path();
    if (placement.development_run) {
        places.log_file = placement.source_folder / log_filename;
    } else {
        // Only this branch can set a fallback; a development run leaves it empty, and the help
        // then omits that line.
        places.log_file = placement.executable.parent_path() / log_filename;
        try {
            places.fallback_log_file = per_user_log_folder(placement) / log_filename;
        } catch (const std::filesystem::filesystem_error&) {
            // No home folder: there is no other place, and start-up will say so.
        }
    }
    return places;
}

std::string FilePlaces::database_path() {
    return "ozmi.db";
}

std::optional<int> answer_command_line(const std::vector<std::string>& args, const FilePlaces& places,
                                       std::ostream& out, std::ostream& err, const InstanceSender& send) {
    if (args.empty())
        return std::nullopt;
    // Only the first argument is looked up as a command, so "--help --quit" reaches the loop
    // below, where "--quit" is reported as an unknown option.
    if (const auto command = instance_command_by_option(args.front())) {
        if (args.size() > 1) {
            err << "ozmi: " << args.front() << " takes no other options or arguments (ozmi --help lists them)"
                << std::endl;
            return USAGE_ERROR;
        }
        return send_command(*command, out, err, send);
    }
    bool help = false;
    // Nothing is printed to {out} until every argument has passed: "--help --bogus" gives only the
    // error and status 2.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg.starts_with('-') && arg != "--version") {
            // Only the option's name: what follows an '=' may be a key the user meant to hand over.
            err << "ozmi: unknown option '" << arg.substr(0, arg.find('=')) << "' (ozmi --help lists the options)"
                << std::endl;
            return USAGE_ERROR;
        } else if (!arg.starts_with('-')) {
            // Not echoed: a stray argument may well be a pasted key.
            err << "ozmi: takes no arguments besides its options (ozmi --help lists them)" << std::endl;
            return USAGE_ERROR;
        }
    }
    // Help wins over the version when both are given. Without it, every argument was "--version",
    // since an empty list returned earlier.
    if (help)
        print_help(places, out);
    else
        out << "ozmi " << version() << "\n";
    out.flush();
    return 0;
}

} // namespace ozmi

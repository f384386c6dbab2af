#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

struct ToolRequest {
    // A bare name is looked up in the absolute folders of PATH only, and an absolute path is taken as it is: the
    // working folder is never searched, whatever PATH holds ("", ".", relative entries). Started by its absolute
    // path, directly, never through a shell.
    std::string program;
    std::vector<std::string> args;
    // After this the child is killed and reaped; none: wait for its end however long it takes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Written to the child's standard input, which is then closed. Data only: it never reaches a command line.
    std::string input;
};

struct ToolResult {
    bool started = false;
    bool timed_out = false;
    // The exit status; -1 when the child did not end on its own.
    int exit_code = -1;
    std::string out;
    std::string err;
    // Why the program could not be started; empty otherwise.
    std::string start_error;

    // Started, ended in time, exit status 0: what the application tracker counts as having produced output.
    bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

// The service keys and tokens of the settings' environment. Children never see them: a tool has no use for them,
// and a child's environment can be read by other programs of the same user (/proc/PID/environ, crash reports).
inline constexpr std::array<std::string_view, 5> HIDDEN_FROM_CHILDREN = {
    "OZMI_SPEECH_KEY", "OZMI_API_KEY", "OPENAI_API_KEY", "MIXPANEL_TOKEN", "GA4_API_SECRET",
};

// Runs external programs with their output captured. A child gets this process's environment without the
// variables above, and with a PATH of its absolute folders only, so that a tool that itself searches PATH (`which`,
// for one) never looks in the working folder either.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;

    // Runs {request} to the end of the child it started. Output written after that by a grandchild that keeps
    // the pipes open is not waited for. Never throws for a failure of the child; see ToolResult.
    virtual ToolResult run(const ToolRequest& request) = 0;

    // Whether {program} names an executable file in an absolute folder of PATH (or is one, when it is an absolute
    // path). The same look-up as run's.
    virtual bool is_installed(const std::string& program) = 0;
};

// The process's runner: posix_spawn (CreateProcessW on Windows) with pipes and a deadline. When PATH is not set or
// names no absolute folder, the system's standard folders are searched instead.
ToolRunner& system_tool_runner();

} // namespace ozmi
